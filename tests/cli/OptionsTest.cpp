/*
 * Feeds argument lists to the command-line parser and checks the values, error texts and help that
 * come back. Work passes through two steps: ParseArguments gives named values as text plus the
 * positional arguments, then CheckOptions turns them into typed settings such as a format or a
 * scale. The helpers below run the first step alone or both together, so a test can look at raw
 * values or at the final outcome.
 */
#include "Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TArguments Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "marvolet-render");
    return ParseArguments(int(args.size()), args.data());
}

// Both steps run inside the try, so the message is caught whichever of them throws. An empty
// result means the arguments were accepted.
std::string ErrorOf(std::vector<const char*> args) {
    try {
        CheckOptions(Parse(std::move(args)));
    } catch (const TArgumentError& e) {
        return e.Message;
    }
    return {};
}

TEST(Options, EveryWayOfGivingAValue) {
    // The bare "--" ends the options, so the "--width" after it is kept as a positional argument
    // and leaves the width unset.
    const TArguments a = Parse({"--nick=甲", "-sign", "乙", "--output", "a.png", "-o", "b.bmp",
                                "--fixed", "--", "--width"});
    EXPECT_EQ(a.Value("nick"), "甲");
    EXPECT_EQ(a.Value("sign"), "乙");
    EXPECT_EQ(a.Value("output"), "b.bmp"); // the last one wins
    EXPECT_TRUE(a.IsSet("fixed"));
    EXPECT_FALSE(a.IsSet("width"));
    EXPECT_EQ(a.Positional, std::vector<std::string>{"--width"});
    EXPECT_EQ(a.Value("dpi"), "96"); // defaults
    EXPECT_EQ(a.Value("out-dir"), ".");

    const TCheckedOptions c =
        CheckOptions(Parse({"-o", "x.JPG", "--scale", "1.25", "--quality", "0"}));
    EXPECT_EQ(c.Format, TPictureFormat::Jpeg);
    EXPECT_EQ(c.Scale, 1.25);
    EXPECT_EQ(c.Quality, 0);
    EXPECT_EQ(CheckOptions(Parse({"--batch", "cards.CSV"})).Csv, true);
    EXPECT_EQ(CheckOptions(Parse({"--batch", "-", "--jobs", "3"})).Jobs, 3);
    // "-" has no extension to tell a format from, so the format stays empty and no error is
    // raised.
    EXPECT_EQ(CheckOptions(Parse({"-o", "-"})).Format, std::nullopt);
}

TEST(Options, UsageErrorsNameWhatIsWrong) {
    // Messages are compared whole, so rewording one means changing it here too. The last case
    // gives XML and expects xml, as the value is reported in lower case.
    const struct {
        std::vector<const char*> Args;
        std::string Message;
    } cases[] = {
        {{"--bogus"}, "Unknown option 'bogus'."},
        {{"-o"}, "Missing value after '-o'."},
        {{"--fixed=yes", "-o", "a.png"}, "Unexpected value after '--fixed'."},
        {{}, "an output file is needed (-o PATH)"},
        {{"-o", "a.gif"},
         "the output must end in .bmp, .png, .jpg, .jpeg or .webp, or --format must "
         "name one: a.gif"},
        {{"-o", "a.png", "stray"}, "unexpected argument 'stray'"},
        {{"-o", "a.png", "--dpi", "0"}, "--dpi needs a number from 1 to 9600"},
        {{"-o", "a.png", "--dpi", "96x"}, "--dpi needs a number from 1 to 9600"},
        {{"-o", "a.png", "--quality", "101"}, "--quality needs a number from 0 to 100"},
        {{"-o", "a.png", "--scale", "2.5"},
         "--scale must be 1.25, 1.5 or a whole number from 1 to 20: 2.5"},
        {{"-o", "a.png", "--format", "gif"}, "--format must be png, bmp, jpeg or webp: gif"},
        {{"-o", "a.png", "--message", "a", "--message-file", "-"},
         "--message and --message-file exclude each other"},
        {{"--batch", "x", "-o", "a.png"},
         "--batch names its outputs in the records and --out-dir, not with -o"},
        {{"--batch", "x", "--jobs", "257"}, "--jobs needs a number from 1 to 256"},
        {{"--batch", "x", "--batch-format", "XML"}, "--batch-format must be jsonl or csv: xml"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.Args), c.Message) << c.Message;
}

TEST(Options, HelpListsEveryOptionWithinEightyColumns) {
    const std::string help = HelpText();
    for (const char* name : {"--help", "--output <PATH>", "--batch-format <FORMAT>", "--quiet"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    // start moves just past each line feed, so end - start is a line's length in bytes without it.
    size_t start = 0;
    for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
}

} // namespace
