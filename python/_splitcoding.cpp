// The compiled part of the Python package `splitcoding`: the library's figures, entries and table
// images as Python ints, lists and dicts. Every dict is built by visiting the same figures as the
// command line's JSON (figures.hpp), so it has the same keys.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <splitcoding/splitcoding.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "range/names.hpp"
#include "range/schemes.hpp"
#include "report/figures.hpp"
#include "ruleset/rule_image.hpp"
#include "ruleset/rule_options.hpp"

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
  return checked(
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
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
    if (PyDict_SetItem(dict_.ptr(), interned(key), value.ptr()) != 0) throw py::error_already_set();
  }

  // The keys are few and come again in every dict (tcam makes millions), so each is made once,
  // with its hash, and kept for the life of the process. Called with the lock held.
  static PyObject* interned(std::string_view key) {
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
      }
    };
    static std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> keys;
    const auto found = keys.find(key);
    if (found != keys.end()) return found->second;
    PyObject* text = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    if (text == nullptr) throw py::error_already_set();
    PyUnicode_InternInPlace(&text);
    return keys.emplace(key, text).first->second;
  }

  py::dict& dict_;
};

Scheme scheme_named(std::string_view name) {
  if (const std::optional<Scheme> scheme = find_scheme(name)) return *scheme;
  throw std::invalid_argument("unknown scheme '" + std::string(name) + "': expected " +
                              alternatives(std::span<const SchemeInfo>(kSchemes),
                                           [](const SchemeInfo& row) { return row.name; }));
}

std::string digits(const py::int_& number) {
  return py::str(py::handle(number)).cast<std::string>();
}

Lookup lookup_named(std::string_view name) {
  if (const std::optional<Lookup> lookup = find_lookup(name)) return *lookup;
  throw std::invalid_argument("unknown lookup '" + std::string(name) + "': expected " +
                              alternatives(std::span<const Lookup>(kLookups), lookup_name));
}

// The order of a single-lookup image; with a per-rule one only the default, as on the command
// line, where --order with --lookup per-rule is a usage error.
Order order_named(std::string_view name, Lookup lookup) {
  const std::optional<Order> order = find_order(name);
  if (!order) {
    throw std::invalid_argument("unknown order '" + std::string(name) + "': expected " +
                                alternatives(std::span<const Order>(kOrders), order_name));
  }
  if (lookup == Lookup::per_rule && *order != Order::compiled) {
    throw std::invalid_argument(
        "order goes with lookup=\"single\" only: a per-rule image keeps "
        "the file's order");
  }
  return *order;
}

// Python ints have no bounds; one that does not fit the C++ argument is as far out of range as
// the library's checks say, and gets their message.
std::int32_t key_width(const py::int_& width) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(width.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
    throw std::invalid_argument(width_error(digits(width)));
  }
  check_width(static_cast<int>(value));
  return static_cast<std::int32_t>(value);
}

struct CheckedRange {
  std::int32_t width;
  std::uint64_t low, high;
};

CheckedRange key_range(const py::int_& width, const py::int_& low, const py::int_& high) {
  const std::int32_t bits = key_width(width);
  const auto key = [&](const py::int_& number) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(number.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();  // negative or past 64 bits
      throw std::invalid_argument(range_error(std::to_string(bits), digits(low), digits(high)));
    }
    return static_cast<std::uint64_t>(value);
  };
  return {bits, key(low), key(high)};
}

py::list encode_range(const py::int_& width, const py::int_& low, const py::int_& high,
                      std::string_view scheme) {
  const CheckedRange range = key_range(width, low, high);
  py::list entries;
  for (const Entry& entry : encode(scheme_named(scheme), range.width, range.low, range.high)) {
    entries.append(
        DictItems::dict_of([&](DictItems& items) { visit_entry(entry, range.width, items); }));
  }
  return entries;
}

py::int_ range_cost(const py::int_& width, const py::int_& low, const py::int_& high,
                    std::string_view scheme) {
  const CheckedRange range = key_range(width, low, high);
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

py::list width_stats(const std::vector<py::int_>& widths, bool extremal, bool histograms) {
  std::vector<std::int32_t> bits;
  for (const py::int_& width : widths) bits.push_back(key_width(width));
  std::vector<WidthFigures> figures;
  {
    py::gil_scoped_release unlocked;
    for (const std::int32_t width : bits)
      figures.push_back(count_width(width, range_set(extremal)));
  }
  py::list objects;
  for (const WidthFigures& width : figures) {
    objects.append(DictItems::dict_of(
        [&](DictItems& items) { visit_width_figures(width, histograms, items); }));
  }
  return objects;
}

// A rule file open for reading, and its name as the caller gave it (for messages and the "file"
// figure).
struct RuleFile {
  std::string name;
  std::ifstream stream;
};

// Raises OSError as open() does, of the subclass its errno picks (FileNotFoundError,
// PermissionError, IsADirectoryError...), for a file that cannot be opened.
std::unique_ptr<RuleFile> open_rule_file(const py::object& path) {
  const py::object os = py::module_::import("os");
  auto file = std::make_unique<RuleFile>();
  file->name = os.attr("fsencode")(path).cast<std::string>();  // TypeError for a non-path
  // A C++ file name ends at its first NUL, which would open another file.
  if (file->name.find('\0') != std::string::npos) {
    throw py::value_error("embedded null byte in the path");
  }
  int error = 0;
  {
    // Opening may wait (a FIFO, a network file system); other threads go on meanwhile.
    py::gil_scoped_release unlocked;
    std::error_code ignored;
    if (std::filesystem::is_directory(file->name, ignored)) {
      error = EISDIR;
    } else {
      errno = 0;
      file->stream.open(file->name);
      error = file->stream ? 0 : errno != 0 ? errno : EIO;
    }
  }
  if (error == 0) return file;
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, os.attr("fspath")(path).ptr());
  throw py::error_already_set();
}

py::dict rule_set_figures(const py::object& path, std::string_view lookup, std::string_view order) {
  const Lookup named = lookup_named(lookup);
  const RuleOptions options = lookup_options(named, order_named(order, named));
  const std::unique_ptr<RuleFile> file = open_rule_file(path);
  RuleSetSummary summary;
  {
    py::gil_scoped_release unlocked;
    summary = summarize_rules(file->stream, file->name, options);
  }
  return DictItems::dict_of([&](DictItems& items) { visit_rule_summary(summary, items); });
}

// The entries of a rule file's table image as dicts, read from the file as they are asked for
// (a single-lookup image reads the whole file first).
class ImageEntries {
 public:
  ImageEntries(std::unique_ptr<RuleFile> file, Scheme scheme, const RuleOptions& options)
      : file_(std::move(file)), image_(file_->stream, file_->name, scheme, options) {}

  // Raises StopIteration at the end, and from then on; so too after an error, which is raised
  // once, where the command would stop.
  py::dict next() {
    // The image is read without the lock, so, as with a generator, a second thread must not step
    // into it meanwhile.
    if (reading_) throw py::value_error("the table image is already being read");
    if (finished_) throw py::stop_iteration();
    finished_ = true;
    std::optional<ImageEntry> entry;
    {
      reading_ = true;
      const ReadingDone done{reading_};  // runs once the lock is back
      // Reading the next line may wait for a writer (a pipe), who may be another thread.
      const py::gil_scoped_release unlocked;
      entry = image_.next();
    }
    if (!entry) throw py::stop_iteration();
    finished_ = false;
    return DictItems::dict_of([&](DictItems& items) { visit_image_entry(*entry, items); });
  }

 private:
  struct ReadingDone {
    bool& reading;
    ~ReadingDone() { reading = false; }
  };

  std::unique_ptr<RuleFile> file_;  // read by image_, so made before it
  TableImage image_;
  bool finished_ = false;
  bool reading_ = false;
};

ImageEntries table_image(const py::object& path, std::string_view scheme, std::string_view lookup,
                         std::string_view order) {
  const Scheme named = scheme_named(scheme);
  const Lookup lookup_model = lookup_named(lookup);
  const RuleOptions options = lookup_options(lookup_model, order_named(order, lookup_model));
  std::unique_ptr<RuleFile> file = open_rule_file(path);
  py::gil_scoped_release unlocked;  // a single-lookup image reads the file here
  return ImageEntries(std::move(file), named, options);
}

}  // namespace
}  // namespace splitcoding

PYBIND11_MODULE(_splitcoding, module) {
  using namespace splitcoding;
  module.doc() = "The compiled part of the splitcoding package; import splitcoding instead.";
  module.attr("__version__") = SPLITCODING_VERSION;

  py::tuple names(kSchemes.size());
  for (std::size_t i = 0; i < kSchemes.size(); ++i)
    names[i] = py::str(std::string(kSchemes[i].name));
  module.attr("SCHEMES") = names;

  // Raised from the library's InputError (a malformed or unreadable rule file); a ValueError, as
  // the file's contents are the bad value. Its message names the file as its bytes are.
  static const py::handle input_error = PyErr_NewExceptionWithDoc(
      "splitcoding.InputError",
      "A rule file with a malformed line, or that could not be read to its end; the message is "
      "'FILE:LINE: what is wrong' (or 'FILE: reason').",
      PyExc_ValueError, nullptr);
  if (!input_error) throw py::error_already_set();
  module.add_object("InputError", input_error);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const InputError& error) {
      PyErr_SetObject(input_error.ptr(), to_python(std::string_view(error.what())).ptr());
    }
  });

  // Called by the functions of the same names in __init__.py, which document them and give the
  // defaults.
  module.def("encode", &encode_range);
  module.def("cost", &range_cost);
  module.def("histogram", &width_histogram);
  module.def("stats", &width_stats);
  module.def("rules", &rule_set_figures);
  py::class_<ImageEntries>(module, "TableImage",
                           "The entries of a rule file's table image; see splitcoding.tcam.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ImageEntries::next);
  module.def("tcam", &table_image);
}
