/*
 * Divides by 1000 until the value, rounded as it will be printed, is below 1000 or the last unit
 * is reached.
 */
#include "Vantrel/shell/byte_count.h"

#include <cmath>
#include <cstdio>

namespace vantrel {

std::string formatFileByteCount(std::int64_t bytes) {
  constexpr double kStep = 1000.0;
  if (bytes < 0) bytes = 0;
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  struct Unit {
    const char* name;
    int decimals;
  };
  static constexpr Unit kUnits[] = {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= kStep;
  // 999,500 bytes are 999.5 KB, which would print as 1000 KB; they move on to 1 MB.
  while (unit + 1 < std::size(kUnits) && std::round(value * std::pow(10, kUnits[unit].decimals)) /
                                                  std::pow(10, kUnits[unit].decimals) >= kStep) {
    value /= kStep;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", kUnits[unit].decimals, value);
  std::string number = text;
  // Without a point the zeros count: 120 KB must not become 12 KB.
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + kUnits[unit].name;
}

}  // namespace vantrel
