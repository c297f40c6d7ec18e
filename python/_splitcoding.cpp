// The compiled part of the Python package `splitcoding`: the library's figures, entries and table
// images as Python ints, lists and dicts. Every dict is built by visiting the same figures as the
// command line's JSON (figures.hpp), so it has the same keys.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <climits>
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
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"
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
  void operator()(std::string_view key, const TextList& value) {
    py::list items;
    for (const std::string& item : value.items) items.append(to_python(item));
    set(key, items);
  }

  template <typename Fill>
  void object(std::string_view key, Fill fill) {
    set(key, dict_of(fill));
  }

  template <typename Items, typename Fill>
  void object_list(std::string_view key, const Items& items, Fill fill) {
    py::list dicts;
    for (const auto& item : items) {
      dicts.append(dict_of([&](DictItems& inner) { fill(inner, item); }));
    }
    set(key, dicts);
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

// Raises `type` with the whole of `message`, NUL bytes too, which a C string would cut short.
[[noreturn]] void raise(PyObject* type, std::string_view message) {
  PyErr_SetObject(type, to_python(message).ptr());
  throw py::error_already_set();
}

std::string type_name(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// The arguments that name one of a few values (a scheme, a lookup...): a str, or TypeError in one
// line naming the argument and the values; a str that names none of them, ValueError. A new
// argument of this kind goes through here with its table and the table's names.
template <typename Value, typename Name>
Value named_argument(std::string_view argument, const py::handle& value,
                     std::span<const Value> values, Name name_of) {
  const auto expected = [&] { return alternatives(values, name_of); };
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string(argument) + " must be a str, one of " + expected() +
                               ", not " + type_name(value));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();  // a lone surrogate: UnicodeEncodeError
  const std::string text(utf8, static_cast<std::size_t>(size));
  for (const Value& candidate : values) {
    if (name_of(candidate) == text) return candidate;
  }
  raise(PyExc_ValueError,
        "unknown " + std::string(argument) + " '" + text + "': expected " + expected());
}

// The same over an enum's name table (names.hpp).
template <typename Value, std::size_t N>
Value named_argument(std::string_view argument, const py::handle& value,
                     const std::array<NameRow<Value>, N>& table) {
  return named_argument(argument, value, std::span<const NameRow<Value>>(table),
                        [](const NameRow<Value>& row) { return row.name; })
      .value;
}

// The arguments that are flags: True or False, and nothing that merely has a truth value ("no"
// is true).
bool flag_argument(std::string_view argument, const py::handle& value) {
  if (!PyBool_Check(value.ptr())) {
    raise(PyExc_TypeError,
          std::string(argument) + " must be True or False, not " + type_name(value));
  }
  return value.ptr() == Py_True;
}

Scheme scheme_named(const py::handle& name) {
  return named_argument("scheme", name, std::span<const SchemeInfo>(kSchemes),
                        [](const SchemeInfo& row) { return row.name; })
      .scheme;
}

Lookup lookup_named(const py::handle& name) {
  return named_argument("lookup", name, kLookupNames);
}

std::string digits(const py::int_& number) {
  return py::str(py::handle(number)).cast<std::string>();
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

// Runs `work` without the lock, as long work on a rule set does, so that other threads go on
// meanwhile; a signal (Ctrl-C) still stops it within a fraction of a second, with the exception
// its handler raises (KeyboardInterrupt), as the work polls for it.
template <typename Work>
auto interruptible(Work work) {
  const InterruptScope interrupts([] {
    const py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  });
  const py::gil_scoped_release unlocked;
  return work();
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
                      const py::handle& scheme) {
  const CheckedRange range = key_range(width, low, high);
  const Scheme named = scheme_named(scheme);
  py::list entries;
  for (const Entry& entry : encode(named, range.width, range.low, range.high)) {
    entries.append(
        DictItems::dict_of([&](DictItems& items) { visit_entry(entry, range.width, items); }));
  }
  return entries;
}

py::int_ range_cost(const py::int_& width, const py::int_& low, const py::int_& high,
                    const py::handle& scheme) {
  const CheckedRange range = key_range(width, low, high);
  const Scheme named = scheme_named(scheme);
  return py::int_(cost(named, range.width, range.low, range.high));
}

RangeSet range_set(bool extremal) {
  return extremal ? RangeSet::extremal : RangeSet::all;
}

py::dict width_histogram(const py::int_& width, const py::handle& scheme,
                         const py::handle& extremal) {
  const std::int32_t bits = key_width(width);
  const Scheme named = scheme_named(scheme);
  const RangeSet ranges = range_set(flag_argument("extremal", extremal));
  Histogram counts;
  {
    py::gil_scoped_release unlocked;
    counts = histogram(named, bits, ranges);
  }
  return to_python(counts);
}

// Each width is checked as it is taken from the iterable, so that a long one (or an endless one)
// stops at its first bad width.
py::list width_stats(const py::handle& widths, const py::handle& extremal,
                     const py::handle& histograms) {
  const RangeSet ranges = range_set(flag_argument("extremal", extremal));
  const bool with_histograms = flag_argument("histogram", histograms);
  std::vector<std::int32_t> bits;
  for (const py::handle width : widths.cast<py::iterable>()) {
    bits.push_back(key_width(checked(PyNumber_Index(width.ptr()))));
  }
  std::vector<WidthFigures> figures;
  {
    py::gil_scoped_release unlocked;
    for (const std::int32_t width : bits) figures.push_back(count_width(width, ranges));
  }
  py::list objects;
  for (const WidthFigures& width : figures) {
    objects.append(DictItems::dict_of(
        [&](DictItems& items) { visit_width_figures(width, with_histograms, items); }));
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

// A count of the options (range checkers, threads), as the library's check of the options takes
// it: one beyond an int is as far out of range as the check says.
int option_count_of(const py::int_& count) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || value < INT_MIN || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

// An argument that is any text (an nftables chain's name): a str, or TypeError in one line.
std::string text_argument(std::string_view argument, const py::handle& value) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string(argument) + " must be a str, not " + type_name(value));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();  // a lone surrogate: UnicodeEncodeError
  return std::string(utf8, static_cast<std::size_t>(size));
}

// The reading options of rules() and tcam(): the lookup and the order of a single-lookup image
// (with a per-rule one only the default, as on the command line, where --order with --lookup
// per-rule is a usage error), the range checkers, the input format and, for nft input, the chain
// and whether unsupported rules are left out; and the threads the image is built on.
RuleOptions reading_options(const py::handle& lookup, const py::handle& order,
                            const py::int_& range_checkers, const py::handle& input,
                            const py::handle& chain, const py::handle& skip_unsupported,
                            const py::int_& threads) {
  RuleOptions options =
      lookup_options(lookup_named(lookup), named_argument("order", order, kOrderNames));
  options.range_checkers = option_count_of(range_checkers);
  options.threads = option_count_of(threads);
  // The rules of the options given so far, in the library's words but for the keywords (a
  // chain or skip_unsupported without nft input is refused by the library itself, once the file
  // is open).
  try {
    check_rule_options(options);
  } catch (const RuleOptionError& broken) {
    switch (broken.rule()) {
      case OptionRule::order_needs_single_lookup:
        throw std::invalid_argument(
            "order goes with lookup=\"single\" only: a per-rule image keeps the file's order");
      case OptionRule::range_checker_count:
        throw std::invalid_argument("range_checkers must be 0 to " +
                                    std::to_string(kMaxRangeCheckers) + ", not " +
                                    digits(range_checkers));
      case OptionRule::thread_count:
        throw std::invalid_argument("threads must be 0 (the machine's cores) to " +
                                    std::to_string(kMaxThreads) + ", not " + digits(threads));
      default:
        throw;
    }
  }
  options.input = named_argument("input", input, kInputFormatNames);
  options.chain = text_argument("chain", chain);
  options.skip_unsupported = flag_argument("skip_unsupported", skip_unsupported);
  return options;
}

py::dict rule_set_figures(const py::object& path, const py::handle& lookup, const py::handle& order,
                          const py::int_& range_checkers, const py::handle& input,
                          const py::handle& chain, const py::handle& skip_unsupported,
                          const py::int_& threads) {
  const RuleOptions options =
      reading_options(lookup, order, range_checkers, input, chain, skip_unsupported, threads);
  const std::unique_ptr<RuleFile> file = open_rule_file(path);
  const RuleSetSummary summary =
      interruptible([&] { return summarize_rules(file->stream, file->name, options); });
  return DictItems::dict_of([&](DictItems& items) { visit_rule_summary(summary, items); });
}

// An object of a class of this module's, which pybind11 made in __init__: one made by __new__
// alone (as a caller may) has no C++ object, only memory that was never set up, so every method
// reaches its object through this, which raises TypeError for it and for a `self` of another type.
template <typename Class>
Class& constructed(const py::handle& self, std::string_view made_by) {
  const std::string name = py::str(py::type::of<Class>().attr("__name__")).cast<std::string>();
  if (!py::isinstance<Class>(self)) {
    raise(PyExc_TypeError, "expected a " + name + ", not " + type_name(self));
  }
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder holder =
      instance->get_value_and_holder(py::detail::get_type_info(typeid(Class)), false);
  if (holder && holder.holder_constructed()) return *static_cast<Class*>(holder.value_ptr());
  raise(PyExc_TypeError,
        "this " + name + " was not made by " + std::string(made_by) + " and holds nothing");
}

// The entries of a rule file's table image as dicts, read from the file as they are asked for
// (a single-lookup image reads the whole file first). The file is closed as soon as the image
// needs it no more: once a single-lookup image has read it, once a per-rule image is read to its
// end or fails, and on close().
class ImageEntries {
 public:
  static constexpr std::string_view kMadeBy = "splitcoding.tcam()";

  ImageEntries(std::unique_ptr<RuleFile> file, Scheme scheme, const RuleOptions& options)
      : file_(std::move(file)),
        image_(file_->stream, file_->name, scheme, options),
        range_checkers_(options.range_checkers > 0),
        columns_(connection_columns(image_.chain_reading())) {
    if (!image_.reads_as_it_goes()) file_->stream.close();
  }

  // Raises StopIteration at the end, and from then on; so too after an error (or an interrupt),
  // which is raised once, where the command would stop.
  py::dict next() {
    // The image is read without the lock, so, as with a generator, a second thread must not step
    // into it meanwhile.
    check_not_reading();
    if (finished_) throw py::stop_iteration();
    std::optional<ImageEntry> entry;
    try {
      reading_ = true;
      const ReadingDone done{reading_};  // runs once the lock is back
      // Reading the next line may wait for a writer (a pipe), who may be another thread.
      entry = interruptible([&] { return image_.next(); });
    } catch (...) {
      close();
      throw;
    }
    if (!entry) {
      close();
      throw py::stop_iteration();
    }
    return DictItems::dict_of(
        [&](DictItems& items) { visit_image_entry(*entry, items, range_checkers_, columns_); });
  }

  // Ends the iteration and closes the file; closing again does nothing.
  void close() {
    check_not_reading();
    finished_ = true;
    if (file_->stream.is_open()) file_->stream.close();
  }

 private:
  struct ReadingDone {
    bool& reading;
    ~ReadingDone() { reading = false; }
  };

  void check_not_reading() const {
    if (reading_) throw py::value_error("the table image is already being read");
  }

  std::unique_ptr<RuleFile> file_;  // read by image_, so made before it
  TableImage image_;
  bool range_checkers_;        // the entries carry checker bits
  ConnectionColumns columns_;  // the state and interface fields the entries are given with
  bool finished_ = false;
  bool reading_ = false;
};

ImageEntries table_image(const py::object& path, const py::handle& scheme, const py::handle& lookup,
                         const py::handle& order, const py::int_& range_checkers,
                         const py::handle& input, const py::handle& chain,
                         const py::handle& skip_unsupported, const py::int_& threads) {
  const Scheme named = scheme_named(scheme);
  const RuleOptions options =
      reading_options(lookup, order, range_checkers, input, chain, skip_unsupported, threads);
  check_checker_scheme(named, options);
  std::unique_ptr<RuleFile> file = open_rule_file(path);
  // A single-lookup image reads the file here.
  return interruptible([&] { return ImageEntries(std::move(file), named, options); });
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
      PyErr_SetObject(input_error.ptr(), to_python(error.message()).ptr());
    } catch (const ChainChoiceError& error) {
      PyErr_SetObject(PyExc_ValueError, to_python(error.message()).ptr());  // NUL bytes too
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
      .def("__iter__",
           [](const py::object& self) {
             constructed<ImageEntries>(self, ImageEntries::kMadeBy);
             return self;
           })
      .def("__next__",
           [](const py::handle& self) {
             return constructed<ImageEntries>(self, ImageEntries::kMadeBy).next();
           })
      .def(
          "close",
          [](const py::handle& self) {
            constructed<ImageEntries>(self, ImageEntries::kMadeBy).close();
          },
          "Ends the iteration and closes the rule file (the iteration's end closes it too).")
      .def("__enter__",
           [](const py::object& self) {
             constructed<ImageEntries>(self, ImageEntries::kMadeBy);
             return self;
           })
      .def("__exit__", [](const py::handle& self, const py::args&) {
        constructed<ImageEntries>(self, ImageEntries::kMadeBy).close();
        return false;
      });
  module.def("tcam", &table_image);
}
