/*
 * Reads, sets and removes the token in one environment variable, checking its validity on every
 * read.
 */
#include "platform/instance/activation_token.h"

#include <stdlib.h>

#include "platform/instance/instance_protocol.h"

namespace vantrel::instance {

std::optional<std::string> activationTokenOfThisStart() {
  const char* token = std::getenv(kActivationTokenVariable);
  if (token == nullptr || !isValidActivationToken(token)) return std::nullopt;
  return std::string(token);
}

// The 1 overwrites a token already there, so the latest offer wins.
void offerActivationToken(const std::string& token) { ::setenv(kActivationTokenVariable, token.c_str(), 1); }

std::string takeActivationToken() {
  // Copied before the variable is unset; an invalid token yields an empty string and is removed
  // too.
  std::string token = activationTokenOfThisStart().value_or("");
  ::unsetenv(kActivationTokenVariable);
  return token;
}

}  // namespace vantrel::instance
