// The compiled part of the Python package `splitcoding`: the library's figures, entries and table
// images as Python ints, lists and dicts. Every dict is built by visiting the same figures as the
// command line's JSON (figures.hpp), so it has the same keys.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <splitcoding/splitcoding.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "figures.hpp"
#include "schemes.hpp"

namespace py = pybind11;

namespace splitcoding {
namespace {

py::object checked(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

py::int_ to_python(const BigInt& count) {
  return checked(PyLong_FromString(count.str().c_str(), nullptr, 10));
}

// Text from the library: ASCII, or a file name as the file system gave its bytes, decoded the way
// os.fsdecode() decodes it.
py::str to_python(std::string_view text) {
  return checked(PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

py::dict to_python(const Histogram& histogram) {
  py::dict ranges_by_cost;
  for (std::size_t cost = 0; cost < histogram.size(); ++cost) {
    if (histogram[cost] != 0) ranges_by_cost[py::int_(cost)] = to_python(histogram[cost]);
  }
  return ranges_by_cost;
}

// A dict's items as a visitor of the figures in figures.hpp: counts, keys and masks as ints,
// exact decimals as floats (the float a JSON reader makes of them), histograms as dicts from cost
// to ranges.
class DictItems {
 public:
  explicit DictItems(py::dict& dict) : dict_(dict) {}

  void operator()(std::string_view key, std::int32_t value) { set(key, py::int_(value)); }
  void operator()(std::string_view key, std::uint64_t value) { set(key, py::int_(value)); }
  void operator()(std::string_view key, const BigInt& value) { set(key, to_python(value)); }
  void operator()(std::string_view key, const Decimal& value) {
    set(key, checked(PyFloat_FromString(py::str(value.digits).ptr())));
  }
  void operator()(std::string_view key, const Hex& value) { set(key, py::int_(value.value)); }
  void operator()(std::string_view key, const Text& value) { set(key, to_python(value.text)); }
  void operator()(std::string_view key, const Histogram& value) { set(key, to_python(value)); }

  template <typename Fill>
  void object(std::string_view key, Fill fill) {
    set(key, dict_of(fill));
  }

  template <typename Fill>
  static py::dict dict_of(Fill fill) {
    py::dict dict;
    DictItems items(dict);
    fill(items);
    return dict;
  }

 private:
  void set(std::string_view key, py::object value) {
    dict_[py::str(key.data(), key.size())] = std::move(value);
  }

  py::dict& dict_;
};

// "a, b or c"
std::string alternatives(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

Scheme scheme_named(std::string_view name) {
  std::vector<std::string_view> names;
  for (const SchemeInfo& scheme : kSchemes) {
    if (scheme.name == name) return scheme.scheme;
    names.push_back(scheme.name);
  }
  throw std::invalid_argument("unknown scheme '" + std::string(name) + "': expected " +
                              alternatives(names));
}

// Python ints have no bounds; one that does not fit the C++ argument is as far out of range as
// the library's checks say, and gets their message.
std::int32_t key_width(const py::int_& width) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(width.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || value < 1 || value > kMaxWidth) {
    throw std::invalid_argument(width_error(py::str(width).cast<std::string>()));
  }
  return static_cast<std::int32_t>(value);
}

struct KeyRange {
  std::int32_t width;
  std::uint64_t low, high;
};

KeyRange key_range(const py::int_& width, const py::int_& low, const py::int_& high) {
  const std::int32_t bits = key_width(width);
  const auto key = [&](const py::int_& number) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(number.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();  // negative or past 64 bits
      throw std::invalid_argument(range_error(std::to_string(bits), py::str(low).cast<std::string>(),
                                              py::str(high).cast<std::string>()));
    }
    return static_cast<std::uint64_t>(value);
  };
  return {bits, key(low), key(high)};
}

py::list encode_range(const py::int_& width, const py::int_& low, const py::int_& high,
                      std::string_view scheme) {
  const KeyRange range = key_range(width, low, high);
  py::list entries;
  for (const Entry& entry : encode(scheme_named(scheme), range.width, range.low, range.high)) {
    entries.append(
        DictItems::dict_of([&](DictItems& items) { visit_entry(entry, range.width, items); }));
  }
  return entries;
}

py::int_ range_cost(const py::int_& width, const py::int_& low, const py::int_& high,
                    std::string_view scheme) {
  const KeyRange range = key_range(width, low, high);
  return py::int_(cost(scheme_named(scheme), range.width, range.low, range.high));
}

RangeSet range_set(bool extremal) {
  return extremal ? RangeSet::extremal : RangeSet::all;
}

py::dict width_histogram(const py::int_& width, std::string_view scheme, bool extremal) {
  const std::int32_t bits = key_width(width);
  const Scheme named = scheme_named(scheme);
  Histogram counts;
  {
    py::gil_scoped_release unlocked;
    counts = histogram(named, bits, range_set(extremal));
  }
  return to_python(counts);
}

py::list width_stats(const py::iterable& widths, bool extremal, bool histograms) {
  std::vector<std::int32_t> bits;
  for (const py::handle width : widths) {
    if (!PyLong_Check(width.ptr())) {
      throw py::type_error("a width must be an int, not " +
                           py::str(py::type::of(width).attr("__name__")).cast<std::string>());
    }
    bits.push_back(key_width(py::reinterpret_borrow<py::int_>(width)));
  }
  std::vector<WidthFigures> figures;
  {
    py::gil_scoped_release unlocked;
    for (const std::int32_t width : bits) figures.push_back(count_width(width, range_set(extremal)));
  }
  py::list objects;
  for (const WidthFigures& width : figures) {
    objects.append(DictItems::dict_of(
        [&](DictItems& items) { visit_width_figures(width, histograms, items); }));
  }
  return objects;
}

}  // namespace
}  // namespace splitcoding

PYBIND11_MODULE(_splitcoding, module) {
  using namespace splitcoding;
  module.doc() = "The compiled core of the splitcoding package; import splitcoding instead.";
  module.attr("__version__") = SPLITCODING_VERSION;

  py::tuple names(kSchemes.size());
  for (std::size_t i = 0; i < kSchemes.size(); ++i) names[i] = py::str(std::string(kSchemes[i].name));
  module.attr("SCHEMES") = names;

  module.def("encode", &encode_range, py::arg("width"), py::arg("low"), py::arg("high"),
             py::arg("scheme") = "split",
             R"(The entries of the range [low, high] of width-bit keys, in first-match order.

A key is in the range exactly when the first entry whose pattern matches it says "in"; a key that
no entry matches is out. Each entry is a dict, as one entry of `splitcoding encode --format json`
but with ints for the value and the mask:

  value    the compared bits (zero where the mask is)
  mask     bit 1 = compared
  action   "in" or "out"
  pattern  the "0"/"1"/"*" string, most significant bit first

scheme is one of SCHEMES. Raises ValueError unless 1 <= width <= 64 and
0 <= low <= high <= 2**width - 1, or for an unknown scheme.

>>> [entry["pattern"] for entry in encode(16, 1024, 65535)]
['000000**********', '****************'])");

  module.def("cost", &range_cost, py::arg("width"), py::arg("low"), py::arg("high"),
             py::arg("scheme") = "split",
             R"(The number of entries encode() gives for the same arguments, without building them.

Constant or linear time in the width. Raises ValueError like encode().

>>> cost(16, 1024, 65535), cost(16, 1024, 65535, "prefix")
(2, 6))");

  module.def("histogram", &width_histogram, py::arg("width"), py::arg("scheme") = "split",
             py::arg("extremal") = false,
             R"(The exact cost histogram of a scheme over the ranges of width-bit keys.

A dict from cost (entries) to the number of ranges that take that many, costs without ranges left
out; the counts are exact ints (they pass 2**127 at width 64). Over all 2**w * (2**w + 1) / 2
ranges, or with extremal=True over the 2**(w + 1) - 1 that begin at key 0 or end at the largest
key. Counted in closed form, so width 64 takes milliseconds. Raises ValueError unless
1 <= width <= 64, or for an unknown scheme.

>>> histogram(2)
{1: 7, 2: 3})");

  module.def("stats", &width_stats,
             py::arg("widths") = py::module_::import("builtins").attr("range")(1, 33),
             py::arg("extremal") = false, py::arg("histogram") = false,
             R"(The figures of `splitcoding stats --format json`, one dict per width, in order.

Each dict has the keys and values of the command's JSON objects: "width", "ranges" and, for every
scheme in SCHEMES, NAME_entries (int), NAME_ratio (float, the average rounded to 6 decimals) and
NAME_max (int). With histogram=True also NAME_histogram, as histogram() gives it (a dict from
cost to ranges, whose keys are ints where JSON writes them as strings). extremal=True counts the
extremal ranges only. Raises ValueError for a width outside 1-64.

>>> stats([2])[0]["split_entries"]
13)");

  module.def("_check_width", [](const py::int_& width) { key_width(width); });
}
