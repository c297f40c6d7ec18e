#include "status.hpp"

#include "options.hpp"
#include "output.hpp"

namespace splitcoding {

int run_reporting_errors(const std::function<void()>& command, const std::string& help_hint,
                         std::ostream& err) {
  try {
    command();
    return kSuccess;
  } catch (const UsageError& error) {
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

}  // namespace splitcoding
