/*
 * Both builders append to out_ as values arrive: the first one writes the opening bracket, and
 * finish() adds the closing one to a copy only if there was any.
 */
#include "qel/base/debug_form.hpp"

namespace qel {

DebugTuple& DebugTuple::item_form(std::string_view form) {
  out_ += items_++ == 0 ? "(" : ", ";
  out_ += form;
  return *this;
}

std::string DebugTuple::finish() const {
  return items_ == 0 ? out_ : out_ + ")";
}

DebugStruct& DebugStruct::field_form(std::string_view name, std::string_view form) {
  out_ += fields_++ == 0 ? " { " : ", ";
  out_ += name;
  out_ += ": ";
  out_ += form;
  return *this;
}

std::string DebugStruct::finish() const {
  return fields_ == 0 ? out_ : out_ + " }";
}

}  // namespace qel
