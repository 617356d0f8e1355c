// The environments of the running program: the model's and the shell's,
// filled with the system's services for the bundle the program runs from.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Vantrel/model/companion_environment.h"
#include "Vantrel/shell/app_delegate.h"
#include "platform/bundle/bundle.h"
#include "platform/fileprovider/manager.h"

namespace vantrel {

// The bundle folder of the program at `executable`
// (".../Vantrel.app/Contents/bin/Vantrel" gives ".../Vantrel.app").
std::filesystem::path bundleOfExecutable(const std::filesystem::path& executable);

CompanionEnvironment standardModelEnvironment(const bundle::Bundle& bundle, std::shared_ptr<fp::Manager> manager,
                                              std::shared_ptr<AlertPresenter> alerts);
ShellEnvironment standardShellEnvironment(const bundle::Bundle& bundle, const CompanionEnvironment& model);

}  // namespace vantrel
