/*
 * Joins words in CamelCase: a character that is not alphanumeric is dropped and capitalises the
 * next one kept, so "a--b1" gives AB1.
 */
#include "test_names.h"

#include <cctype>

namespace suite {

std::string TestName(std::string_view words) {
  std::string name;
  bool upper = true;
  for (char const c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      upper = true;
    } else {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return name;
}

}  // namespace suite
