// The public header's names of the rule-set half's enums, from their tables.
#include "ruleset/names.hpp"

namespace splitcoding {

std::string_view lookup_name(Lookup lookup) {
  return name_in(kLookupNames, lookup, "not a lookup model");
}

std::string_view order_name(Order order) {
  return name_in(kOrderNames, order, "not an order");
}

std::string_view input_format_name(InputFormat input) {
  return name_in(kInputFormatNames, input, "not an input format");
}

std::string_view verdict_name(Verdict verdict) {
  return name_in(kVerdictNames, verdict, "not a verdict");
}

std::string_view port_field_name(PortField field) {
  return name_in(kPortFieldNames, field, "not a port field");
}

}  // namespace splitcoding
