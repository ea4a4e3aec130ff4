/*
 * Tests a command-line option parser. Options are registered with a name, a help text and a
 * pointer to the variable they set. Parse walks the arguments and returns a status, any text to
 * show, and the arguments left after the options, while Usage lists the options by name. ParseMain
 * wraps Parse for a main function by writing that text to stderr and giving an exit status only
 * when the program should stop. The error and help cases check that such runs leave the registered
 * variables untouched.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags.hpp"
#include "stderr_capture.hpp"

namespace vorlan::base {
namespace {

using Status = FlagParseResult::Status;
using Args = std::vector<std::string>;

// Options are listed sorted by name whatever order they were added in. A string option shows
// "string" after its name, a switch shows nothing, and each help line is indented with four blanks
// and a tab.
constexpr std::string_view kSshUsage = "Usage of vorlan-ssh:\n"
                                       "  -config string\n"
                                       "    \tConfiguration file.\n"
                                       "  -remote string\n"
                                       "    \tRemote data.\n"
                                       "  -user string\n"
                                       "    \tSystem username to query.\n"
                                       "  -version\n"
                                       "    \tPrint version and exit.\n";

// The option set of the key command, defined out of alphabetical order on purpose.
class SshFlags : public ::testing::Test {
protected:
    // The order user, version, remote, config differs from the usage order, which shows that Usage
    // sorts.
    SshFlags() {
        flags_.AddString("user", "System username to query.", &user_);
        flags_.AddBool("version", "Print version and exit.", &version_);
        flags_.AddString("remote", "Remote data.", &remote_);
        flags_.AddString("config", "Configuration file.", &config_);
    }

    FlagParseResult Parse(const Args& args) { return flags_.Parse("vorlan-ssh", args); }

    FlagSet flags_;
    std::string user_, remote_, config_;
    bool version_ = false;
};

TEST_F(SshFlags, UsageText) {
    EXPECT_EQ(flags_.Usage("vorlan-ssh"), kSshUsage);
}

// Rules covered: one or two dashes; a value either after the first "=" or as the next argument,
// taken whatever it looks like; a switch takes a value only through "="; a later occurrence
// overwrites an earlier one. Parsing stops at the first non-option, a lone dash or an empty
// argument, and a "--" that ends the options is dropped.
TEST_F(SshFlags, AcceptedCommandLines) {
    struct Case {
        std::string name;
        Args args;
        std::string user, remote, config;
        bool version;
        Args remaining;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "", "", "", false, {}},
        {"value as next argument",
         {"-user", "alice", "-remote", "r x"},
         "alice",
         "r x",
         "",
         false,
         {}},
        {"joined by equals",
         {"-user=alice", "-config=/etc/x.yaml"},
         "alice",
         "",
         "/etc/x.yaml",
         false,
         {}},
        {"two dashes", {"--user", "alice", "--config=/c"}, "alice", "", "/c", false, {}},
        {"value keeps later equals", {"-remote=a=b"}, "", "a=b", "", false, {}},
        {"empty joined value", {"-config=", "-user", ""}, "", "", "", false, {}},
        {"next argument taken whatever it is",
         {"-user", "-version"},
         "-version",
         "",
         "",
         false,
         {}},
        {"next argument may be --", {"-user", "--", "x"}, "--", "", "", false, {"x"}},
        {"last one wins", {"-user", "a", "-user=b"}, "b", "", "", false, {}},
        {"switch alone", {"-version"}, "", "", "", true, {}},
        {"switch never takes next", {"-version", "false"}, "", "", "", true, {"false"}},
        {"switch set then cleared", {"-version", "--version=false"}, "", "", "", false, {}},
        {"stops at first non-option",
         {"alice", "-user", "alice"},
         "",
         "",
         "",
         false,
         {"alice", "-user", "alice"}},
        {"stops after options",
         {"-user", "a", "b", "-remote", "r"},
         "a",
         "",
         "",
         false,
         {"b", "-remote", "r"}},
        {"lone dash is an argument", {"-", "-user", "a"}, "", "", "", false, {"-", "-user", "a"}},
        {"empty argument stops", {"", "-user", "a"}, "", "", "", false, {"", "-user", "a"}},
        {"double dash is consumed",
         {"-user", "a", "--", "-remote", "r"},
         "a",
         "",
         "",
         false,
         {"-remote", "r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's variables are shared by all cases, so they are reset here or values would
        // carry over.
        user_ = remote_ = config_ = "";
        version_ = false;
        const FlagParseResult result = Parse(c.args);
        EXPECT_EQ(result.status, Status::kOk);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.remaining, c.remaining);
        EXPECT_EQ(user_, c.user);
        EXPECT_EQ(remote_, c.remote);
        EXPECT_EQ(config_, c.config);
        EXPECT_EQ(version_, c.version);
    }
}

// Accepted spellings are 1 and 0, t and f, and true and false in lower, upper and leading-capital
// forms. version_ starts at the opposite value, so each case must really set it.
TEST_F(SshFlags, BooleanSpellings) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1", true},    {"t", true},      {"T", true},      {"true", true},
        {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"false", false}, {"FALSE", false}, {"False", false},
    };
    for (const auto& [spelling, want] : cases) {
        SCOPED_TRACE(spelling);
        version_ = !want;
        EXPECT_EQ(Parse({"-version=" + spelling}).status, Status::kOk);
        EXPECT_EQ(version_, want);
    }
}

// Each error gives one line, a newline and then the whole usage text. The "unknown" case shows
// that "-user a", read before the bad option, still leaves user_ empty.
TEST_F(SshFlags, ErrorsGiveOneLineThenUsageAndChangeNothing) {
    struct Case {
        std::string name;
        Args args;
        std::string line;
    };
    // An unknown option is named with one dash even when given with two, and without its "=value"
    // part.
    const std::vector<Case> cases = {
        {"unknown", {"-user", "a", "-nope"}, "flag provided but not defined: -nope"},
        {"unknown with value", {"--nope=3"}, "flag provided but not defined: -nope"},
        {"unknown single letter", {"-x"}, "flag provided but not defined: -x"},
        {"missing value", {"-remote", "r", "-user"}, "flag needs an argument: -user"},
        {"bad boolean",
         {"-version=yes"},
         "invalid boolean value \"yes\" for -version: parse error"},
        {"empty boolean", {"--version="}, "invalid boolean value \"\" for -version: parse error"},
        {"boolean quoted with escapes",
         {"-version=a\tb"},
         "invalid boolean value \"a\\tb\" for -version: parse error"},
        {"three dashes", {"---user", "a"}, "bad flag syntax: ---user"},
        {"equals without name", {"-=x"}, "bad flag syntax: -=x"},
        {"two dashes then equals", {"--=x"}, "bad flag syntax: --=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user_ = remote_ = "";
        const FlagParseResult result = Parse(c.args);
        EXPECT_EQ(result.status, Status::kError);
        EXPECT_EQ(result.output, c.line + "\n" + std::string(kSshUsage));
        EXPECT_EQ(user_, "");
        EXPECT_EQ(remote_, "");
    }
}

// -h or -help, with one or two dashes and even as "-help=1", returns the usage alone with kHelp.
// The fourth list shows help wins over a later unknown option and that the earlier "-user a" is
// not applied.
TEST_F(SshFlags, HelpRequestGivesUsageAlone) {
    for (const Args& args : std::vector<Args>{
             {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-user", "a", "-h", "-nope"}, {"-help=1"}}) {
        SCOPED_TRACE(args.front() + " ... " + args.back());
        user_ = "";
        const FlagParseResult result = Parse(args);
        EXPECT_EQ(result.status, Status::kHelp);
        EXPECT_EQ(result.output, kSshUsage);
        EXPECT_EQ(user_, "");
    }
    // After the options, -h is just an argument.
    EXPECT_EQ(Parse({"x", "-h"}).status, Status::kOk);
}

// A help name counts as help only while it is undefined: once "h" is a switch, -h sets it, while
// -help still asks for help.
TEST(FlagSet, DefinedHelpNameIsAnOrdinaryOption) {
    FlagSet flags;
    bool h = false;
    flags.AddBool("h", "Short.", &h);
    EXPECT_EQ(flags.Parse("p", Args{"-h"}).status, Status::kOk);
    EXPECT_TRUE(h);
    EXPECT_EQ(flags.Parse("p", Args{"-help"}).status, Status::kHelp);
}

// A help text with several lines has each line indented on its own with four blanks and a tab.
TEST(FlagSet, UsageOfSingleOptionAndMultiLineHelp) {
    FlagSet flags;
    std::string config;
    bool debug = false;
    flags.AddString("config", "Configuration file to use", &config);
    EXPECT_EQ(flags.Usage("./vorlan-proxy"),
              "Usage of ./vorlan-proxy:\n  -config string\n    \tConfiguration file to use\n");
    flags.AddBool("debug", "Debug option\nsecond line", &debug);
    EXPECT_EQ(flags.Usage("p"), "Usage of p:\n  -config string\n    \tConfiguration file to use\n"
                                "  -debug\n    \tDebug option\n    \tsecond line\n");
}

// Bad or repeated names are not refused when added. The next Parse fails with kError, even with no
// arguments, and puts the problem on its first line of output.
TEST(FlagSet, DefinitionMistakesAreReportedByParse) {
    struct Case {
        std::string name, flag, line;
    };
    const std::vector<Case> cases = {
        {"twice", "user", "flag redefined: -user"},
        {"empty", "", "bad flag name \"\""},
        {"leading dash", "-user", "bad flag name \"-user\""},
        {"equals", "a=b", "bad flag name \"a=b\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlagSet flags;
        std::string first, second;
        flags.AddString("user", "U.", &first);
        flags.AddString(c.flag, "X.", &second);
        const FlagParseResult result = flags.Parse("p", Args{});
        EXPECT_EQ(result.status, Status::kError);
        EXPECT_EQ(result.output.substr(0, result.output.find('\n')), c.line);
    }
}

// ParseMain treats argv[0] as the program name and writes Parse's text to stderr. It returns
// nullopt when the program should go on, 0 after help and 2 after an error, and an empty argv goes
// on silently.
TEST(FlagSet, ParseMainWritesToStderrAndGivesExitStatus) {
    struct Case {
        std::string name;
        std::vector<const char*> argv;
        std::optional<int> exit_status;
        std::string stderr_text;
    };
    const std::string usage = "Usage of vorlan-tail:\n  -debug\n    \tDebug option\n";
    const std::vector<Case> cases = {
        {"ok", {"vorlan-tail", "-debug", "rest"}, std::nullopt, ""},
        {"help", {"vorlan-tail", "--help"}, 0, usage},
        {"error",
         {"vorlan-tail", "-debug=maybe"},
         2,
         "invalid boolean value \"maybe\" for -debug: parse error\n" + usage},
        {"no argv at all", {}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlagSet flags;
        bool debug = false;
        flags.AddBool("debug", "Debug option", &debug);
        test::StderrCapture capture;
        // argc comes from the vector's size, so the empty case passes 0.
        const std::optional<int> exit_status =
            flags.ParseMain(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(capture.Finish(), c.stderr_text);
        EXPECT_EQ(exit_status, c.exit_status);
    }
}

} // namespace
} // namespace vorlan::base
