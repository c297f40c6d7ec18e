/*
 * Turns the way a command ends into an exit status with one line on the error stream, and words
 * the notes about work limits. A command reports failure by throwing, and the first handler that
 * fits picks the status. The notes stand apart from that: they change no status and stay silent at
 * a count of 0.
 */
#include "status.hpp"

#include <vector>

#include "options.hpp"
#include "output.hpp"

namespace splitcoding {

int run_reporting_errors(const std::function<void()>& command, const std::string& help_hint,
                         std::ostream& err) {
  try {
    command();
    return kSuccess;
  } catch (const UsageError& error) {
    // The hint is read only now, after the command has run, so a caller may change the string
    // until then.
    err << "splitcoding: " << printable(error.what()) << " (see '" << printable(help_hint)
        << "')\n";
    return kUsageError;
  } catch (const InputError& error) {
    err << "splitcoding: " << printable(error.message()) << '\n';
    return kFailure;
  } catch (const std::exception& error) {
    // Unreadable or malformed input, output that could not be written, or anything else that
    // stopped the command (such as memory running out).
    err << "splitcoding: " << printable(error.what()) << '\n';
    return kFailure;
  }
}

void report_fallback(const std::string& file, std::uint64_t rules, const CompilerStages& stages,
                     std::ostream& err) {
  if (rules == 0) return;
  std::vector<const char*> names;
  if (stages.order) names.push_back("order");
  if (stages.choice) names.push_back("choice");
  if (stages.pruning) names.push_back("pruning");
  std::string in;
  // The first name is tested before the last, so a lone stage gets "in its" and not "and".
  for (std::size_t i = 0; i < names.size(); ++i) {
    in += i == 0 ? " in its " : i + 1 == names.size() ? " and " : ", ";
    in += names[i];
  }
  // With no stage flagged the phrase stays empty and the sentence still reads.
  if (!names.empty()) in += names.size() == 1 ? " stage" : " stages";
  err << "splitcoding: " << printable(file) << ": the compiler ran out of work" << in << "; "
      << rules << (rules == 1 ? " rule is" : " rules are")
      << " imaged in file order (the table is still exact)\n";
}

void report_direct_rules(const std::string& file, std::uint64_t rules, std::ostream& err,
                         const char* of) {
  if (rules == 0) return;
  err << "splitcoding: " << printable(file) << ": the file-order construction ran out of work; "
      << rules << (rules == 1 ? " rule" : " rules") << of
      << (rules == 1 ? " takes its" : " take their")
      << " direct forms (the table is still exact)\n";
}

}  // namespace splitcoding
