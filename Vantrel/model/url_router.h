// UrlRouter: where a URL the application is asked to open goes.
//
// URLs arrive from the command line of the first process and over the
// single-instance socket from later ones (the desktop starts the application
// with the URL of a scheme it registered for). By scheme, compared without
// letter case:
// - the configured sign-in callback scheme: handed to the running browser
//   sign-in, or dropped silently when none runs. It carries a one-time
//   authorization code, so it is never logged, nor kept;
// - "vantrel-staging": a "Show in Finder" link, stored as the model's pending
//   link and processed when the model is ready (the strict check comes then).
//   A text that is not even a URL (a space, a non-ASCII character, a broken
//   percent escape) is stored in escaped form, so that it meets the same
//   check and is reported as an invalid link like any other;
// - anything else: dropped.
// GUI thread only.
#pragma once

#include <string>
#include <vector>

#include "Vantrel/model/companion.h"

namespace vantrel {

class UrlRouter {
 public:
  explicit UrlRouter(Companion& companion) : companion_(companion) {}

  void open(const std::vector<std::string>& urls);
  void open(const std::string& url);

 private:
  Companion& companion_;
};

}  // namespace vantrel
