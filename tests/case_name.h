// Every table of cases in these tests has a name: a failure shows it, not
// the case's bytes. In the including file's own unnamed namespace, beside
// its cases, where GoogleTest's printer finds it.
#ifndef TESTS_CASE_NAME_H
#define TESTS_CASE_NAME_H

#include <ostream>
#include <utility>

namespace {

template <typename Case, typename = decltype(std::declval<const Case &>().name)>
std::ostream &operator<<(std::ostream &os, const Case &c)
{
  return os << c.name;
}

} // namespace

#endif
