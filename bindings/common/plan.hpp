// Run plans: the one argument that tells the companion's native
// module what to run, instead of a long list of positions.
//
// A plan is a dict with exactly the keys of its record's fields.
// Each record (a plain struct) declares its fields once, as a table of
// (name, conversion kind, member):
//
//   template <> struct PlanFields<FreeRun> {
//     static constexpr auto list = std::make_tuple(field<Float>("d0", &FreeRun::d0), ...);
//   };
//
// and PlanOf<FreeRun> is then the conversion kind of such a dict: every key
// present and no other, every value converted by its kind (a value refused
// with a TypeError is reported as "argument 'plan': key 'd0': ...", one
// refused with a ValueError or OverflowError as "key 'd0': ...").  What the
// values must satisfy together (shapes that agree, ranges) is the run's own
// check.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>

#include "common/signature.hpp"

namespace tovrik::bind {

template <class Kind, class Record, class Member>
struct Field {
  const char* name;
  Member Record::*member;
};

template <class Kind, class Record, class Member>
constexpr Field<Kind, Record, Member> field(const char* name, Member Record::*member) {
  return {name, member};
}

template <class Record>
struct PlanFields;

// True when `dict` is a dict with exactly the `n` keys `names`; otherwise
// false with a TypeError that names the first key missing or unknown.
bool plan_keys(PyObject* dict, const char* const* names, std::size_t n);

template <class Record>
struct PlanOf {
  using type = Record;
  static bool convert(PyObject* dict, Record& out) {
    constexpr auto& fields = PlanFields<Record>::list;
    return std::apply(
        [&](const auto&... f) {
          const char* const names[] = {f.name...};
          if (!plan_keys(dict, names, sizeof...(f))) return false;
          return (read(dict, f, out) && ...);
        },
        fields);
  }

 private:
  template <class Kind, class Member>
  static bool read(PyObject* dict, const Field<Kind, Record, Member>& f, Record& out) {
    if (Kind::convert(PyDict_GetItemString(dict, f.name), out.*f.member)) return true;
    prefix_error(std::string("key '") + f.name + "': ", true);
    return false;
  }
};

}  // namespace tovrik::bind
