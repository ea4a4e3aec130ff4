// The command-line parser with each program's option set. The first byte picks the set; the
// rest, split at NUL bytes, is the argument list.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using vorlan::base::FlagParseResult;
using vorlan::base::FlagSet;

constexpr std::string_view kProgram = "prog";
// Start value of every string field: a parse that stores any value, even an empty one, leaves the
// field different from this, so comparing with Options{} shows whether anything was written.
constexpr std::string_view kUnset = "\x01unset";

// Every variable a program binds, so a harness can tell whether a parse wrote any.
struct Options {
    std::string config{kUnset};
    std::string user{kUnset};
    std::string remote{kUnset};
    bool version = false;
    bool debug = false;

    // The defaulted comparison covers all five fields; the harness uses it both for "no variable
    // changed" and for the determinism check.
    bool operator==(const Options&) const = default;
};

// The option sets of the two proxies, vorlan-ssh and vorlan-tail.
void define(FlagSet& flags, Options& options, std::uint8_t which) {
    // The set byte is taken modulo 3, so every byte value picks a set: 7 % 3 = 1 gives the
    // four-option set, and 255 % 3 = 0 gives the one with only "config".
    switch (which % 3) {
    case 0:
        flags.AddString("config", "Configuration file to use", &options.config);
        break;
    case 1:
        flags.AddString("user", "System username to query.", &options.user);
        flags.AddString("remote", "Remote data.", &options.remote);
        flags.AddString("config", "Configuration file.", &options.config);
        flags.AddBool("version", "Print version and exit.", &options.version);
        break;
    default:
        flags.AddBool("debug", "Debug option", &options.debug);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorlan::fuzz::Check;
    // With no bytes there is no set byte to read.
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> args;
    // The guard keeps a one-byte input at zero arguments, since Split of an empty text would still
    // give one empty piece. Otherwise "a\0b" gives two arguments, and a trailing NUL adds an empty
    // last one.
    if (size > 1) {
        for (const auto piece :
             vorlan::fuzz::Split(vorlan::fuzz::AsText(data + 1, size - 1), '\0')) {
            args.emplace_back(piece);
        }
    }

    Options options;
    FlagSet flags;
    define(flags, options, data[0]);
    const FlagParseResult result = flags.Parse(kProgram, args);
    const std::string usage = flags.Usage(kProgram);

    switch (result.status) {
    case FlagParseResult::Status::kHelp:
        Check(result.output == usage, "a help request gives the usage alone");
        Check(options == Options{}, "a help request changes no variable");
        break;
    // The error output must be longer than the usage and end with it, so the part before the usage
    // is a non-empty error line.
    case FlagParseResult::Status::kError: {
        Check(result.output.size() > usage.size() && result.output.ends_with(usage),
              "an error gives its line, then the usage", result.output);
        const std::string_view line =
            std::string_view(result.output).substr(0, result.output.size() - usage.size());
        // The line may quote an argument, which may hold line feeds of its own.
        Check(line.ends_with('\n'), "the error line ends with a line feed", line);
        Check(options == Options{}, "an error changes no variable");
        break;
    }
    case FlagParseResult::Status::kOk:
        Check(result.output.empty(), "a successful parse prints nothing", result.output);
        // The size test comes first so that the subtraction from args.end() never moves before the
        // start of the list.
        Check(result.remaining.size() <= args.size() &&
                  std::equal(result.remaining.begin(), result.remaining.end(),
                             args.end() - static_cast<std::ptrdiff_t>(result.remaining.size())),
              "the remaining arguments are the tail of the list");
        break;
    }

    // A fresh flag set bound to fresh variables, so the second parse shares no state with the
    // first.
    Options again;
    FlagSet same;
    define(same, again, data[0]);
    const FlagParseResult repeat = same.Parse(kProgram, args);
    Check(repeat.status == result.status && repeat.output == result.output &&
              repeat.remaining == result.remaining && again == options,
          "parsing is deterministic");
    return 0;
}
