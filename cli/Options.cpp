/*
 * Turns the command line into checked settings and builds the help, version and usage texts, with
 * one constant table describing the options for both parsing and help. ParseArguments looks up
 * each option in that table and stores its text under the long name; CheckOptions then reads the
 * texts through TArguments, converts them and passes on to the check for a server, a batch or a
 * single card. Parsing settles only whether an option takes a value, while ranges and clashes wait
 * for CheckOptions, so --help can be answered between the two even when another value is bad. Both
 * steps raise TArgumentError with a message ready to show.
 */
#include "Options.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace {

struct TOption {
    const char* Short; // "" for none
    const char* Long;
    // Steers parsing as well as help: with nullptr the parser refuses a value, otherwise it
    // demands one.
    const char* ValueName; // nullptr for a switch
    const char* Description;
    // Kept as text because Value returns it in place of a given one, so it passes through the same
    // parsing and range check as the user's own.
    const char* Default; // nullptr for none
};

// The help lists the rows in this order. A default stands in several places that must agree: the
// words of the description, the Default text, and the initial value in TCheckedOptions, which
// remains when the option's check does not run. For --max-body they are 16777216, "16777216" and
// 16 << 20, all the same number.
constexpr TOption Table[] = {
    {"h", "help", nullptr, "Show this help and exit.", nullptr},
    {"", "version", nullptr, "Show the version and exit.", nullptr},
    {"o", "output", "PATH",
     "Picture to write: .bmp, .png, .jpg, .jpeg or .webp; - for standard output.", nullptr},
    {"", "format", "FORMAT",
     "Picture format: png, bmp, jpeg or webp (default: from the output's name; png for - and "
     "batches).",
     nullptr},
    {"", "quality", "N", "JPEG and WebP quality, 0 to 100 (default 90).", "90"},
    {"", "avatar", "PATH",
     "Avatar picture: BMP, PNG, JPEG, WebP, HEIC, AVIF, GIF, TIFF or ICO (default: "
     "the avatar beside the program, 素材/avatar.bmp).",
     nullptr},
    {"", "nick", "TEXT", "Nickname.", nullptr},
    {"", "sign", "TEXT", "Signature.", nullptr},
    {"", "message", "TEXT", "Message text.", nullptr},
    {"", "message-file", "PATH", "Read the message from a UTF-8 file, - for standard input.",
     nullptr},
    {"", "encoding", "NAME",
     "The message file's encoding: GB18030, GBK, Big5, Shift_JIS, EUC-KR, UTF-16, ... (default: "
     "as its byte-order mark says, else UTF-8).",
     nullptr},
    {"", "font", "FACE", "Font face.", nullptr},
    {"", "width", "TEXT", "Picture width.", nullptr},
    {"", "height", "TEXT", "Picture height (used with --fixed).", nullptr},
    {"", "fixed", nullptr,
     "Draw at the given width and height instead of fitting the picture to its texts.", nullptr},
    {"", "time", "ISO-8601", "Moment of drawing, ISO 8601 (default: now).", nullptr},
    {"", "dpi", "N",
     "Logical resolution for the font sizes only, as on a screen of that resolution (default "
     "96).",
     "96"},
    {"", "scale", "S",
     "Draw the whole card at S times its size: 1.25, 1.5 or a whole number from 1 to 20 "
     "(default 1).",
     "1"},
    {"", "thread", "FILE",
     "Draw a thread of messages from a JSON file, - for standard input: {\"messages\": [{\"nick\", "
     "\"message\", \"avatar\", \"entities\", \"reply\", ...}], ...}, as the server takes it.",
     nullptr},
    {"", "background", "COLOUR",
     "Colour of the corners and the gaps between cards: #rrggbb or a CSS name (default: the "
     "card's).",
     nullptr},
    {"", "theme", "THEME", "Colours: light (the card's own) or dark (default light).", nullptr},
    {"", "card-colour", "COLOUR",
     "The card's own colour, its texts made to read on it: #rrggbb, a CSS name, random, a/b (a "
     "gradient from a to b) or //c (a pair made from c), as quote-api's backgroundColor.",
     nullptr},
    {"", "transparent", nullptr,
     "Leave everything outside the cards' outlines fully transparent (PNG and WebP).", nullptr},
    {"", "batch", "FILE",
     "Draw one card per record of a JSON Lines or CSV file, - for standard input; a record "
     "longer than 16 MiB is refused.",
     nullptr},
    {"", "batch-encoding", "NAME",
     "The batch file's encoding: GB18030, GBK, Big5, Shift_JIS, EUC-KR, UTF-16, ... (default: as "
     "its byte-order mark says, else UTF-8).",
     nullptr},
    {"", "batch-format", "FORMAT",
     "The batch's format: jsonl or csv (default: csv for a .csv name, else jsonl).", nullptr},
    {"", "out-dir", "DIR",
     "Folder of a batch's pictures (default: the current folder); no output leads out of it.", "."},
    {"", "jobs", "N",
     "Cards drawn at once in a batch: the number of cores, or fewer (default: the number of "
     "cores).",
     nullptr},
    {"", "quiet", nullptr, "No progress bar during a batch.", nullptr},
    {"", "resume", nullptr,
     "Pass over the batch's records whose output is already a whole picture (a batch cut short "
     "and run again), and say how many.",
     nullptr},
    {"", "serve", "[HOST:]PORT",
     "Serve cards over HTTP on HOST (default 127.0.0.1) and PORT until SIGTERM or SIGINT; a "
     "socket handed over by systemd is used when there is one.",
     nullptr},
    {"", "fetch-avatars", "HOST,...",
     "Hosts (host or host:port) whose http(s) photo addresses in quote-api's requests the "
     "server fetches, 4 MiB and 5 s at most, never through a redirect to another host "
     "(default: none; other senders get their initial's tile).",
     nullptr},
    {"", "avatars", "DIR", "Folder the server reads avatars from, by records' avatar fields.",
     nullptr},
    {"", "max-body", "BYTES", "Largest request body the server takes (default 16777216).",
     "16777216"},
    {"", "max-requests", "N",
     "Requests the server holds at once, from their headers to their answers; more are "
     "answered 503 (default 1024).",
     "1024"},
    {"", "max-per-address", "N",
     "Connections the server takes from one address at once, 0 for any number (default 256; "
     "behind a proxy, its own connections). A request's head must come within 10 seconds.",
     "256"},
    {"", "max-pixels", "N",
     "Largest card the server draws, in pixels; a larger one is answered 422 (default "
     "16777216). A request's nick, sign and font are at most 4096 characters each.",
     "16777216"},
    {"", "deadline", "SECONDS",
     "Longest a request may take to draw; past it the request is cut and answered 503, and "
     "a stopping server cuts what it still draws after its 30 s drain (default 10).",
     "10"},
    {"", "memory", "BYTES",
     "Memory the server gives to cards being drawn and answers not yet sent, all requests "
     "together; a card past it waits a second, then is answered 503 (default 536870912, at "
     "least 9 times --max-pixels).",
     "536870912"},
};

// Compares the name without its dashes, so -o, --o, -output and --output all reach one row. The
// test of *o.Short keeps an empty name, as in "--=x", from matching the first row that has no
// short form.
const TOption* Find(std::string_view name) {
    for (const TOption& o : Table)
        if (name == o.Long || (*o.Short && name == o.Short)) return &o;
    return nullptr;
}

const TOption& Known(std::string_view name) {
    const TOption* o = Find(name);
    if (!o) throw TArgumentError{"no such option: " + std::string(name)}; // a fault of ours
    return *o;
}

// A whole decimal number from min to max.
std::optional<int> NumberOf(std::string_view text, int min, int max) {
    // from_chars takes no leading space or plus sign and reports a number too large for int as an
    // error. It stops quietly at the first character that is not a digit, so comparing at with end
    // is what refuses "12px".
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value < min || value > max)
        return std::nullopt;
    return value;
}

// Reads an option as a bounded int, falling back to its default. The string that Value returns is
// a temporary, but it lives until the whole statement is done, so the view NumberOf gets stays
// valid.
int Number(const TArguments& a, std::string_view option, int min, int max) {
    const auto value = NumberOf(a.Value(option), min, max);
    if (!value)
        throw TArgumentError{"--" + std::string(option) + " needs a number from " +
                             std::to_string(min) + " to " + std::to_string(max)};
    return *value;
}

// The same rules as Number for bounds that int cannot hold, such as the 1 << 40 allowed for
// --memory.
int64_t Number64(const TArguments& a, std::string_view option, int64_t min, int64_t max) {
    const std::string text = a.Value(option); // a copy: Value gives a new string
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value < min || value > max)
        throw TArgumentError{"--" + std::string(option) + " needs a number from " +
                             std::to_string(min) + " to " + std::to_string(max)};
    return value;
}

// The text with ASCII capitals made small.
std::string AsciiLower(std::string text) {
    // Works byte by byte without the locale; bytes of multi-byte UTF-8 characters lie outside A to
    // Z and pass unchanged.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

// The length test comes first because substr would start before the text for a short name; "-" for
// standard input therefore counts as not CSV.
bool EndsWithCsv(std::string_view name) {
    return name.size() >= 4 && AsciiLower(std::string(name.substr(name.size() - 4))) == ".csv";
}

// Columns of the help, counted in characters: UTF-8 bytes that start one.
size_t Columns(std::string_view text) {
    return size_t(std::count_if(text.begin(), text.end(), [](char c) {
        // Continuation bytes have the form 10xxxxxx and are skipped: 素材 is six bytes but counts as
        // 2.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The text broken into lines of at most width columns, at spaces.
std::vector<std::string> Wrap(std::string_view text, size_t width) {
    // Starts with one empty line, so even an empty description yields a line and its option still
    // appears in the help.
    std::vector<std::string> lines(1);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(start, end - start);
        // The 1 is the space that would join the word on. At width 10, "aaaa bbbbb" just fits (4 +
        // 1 + 5), and a following "c" opens a new line. A word wider than the limit is not split;
        // it gets a line of its own that runs over.
        if (!lines.back().empty() && Columns(lines.back()) + 1 + Columns(word) > width)
            lines.emplace_back();
        if (!lines.back().empty()) lines.back() += ' ';
        lines.back() += word;
        // Steps over the space. After the last word this passes the end of the text, which ends
        // the loop.
        start = end + 1;
    }
    return lines;
}

} // namespace

// Tells whether the user gave the option, under its long name; a default does not count. Checks
// for clashing options rely on this, since Value alone cannot tell a default from the same text
// typed in.
bool TArguments::IsSet(std::string_view name) const {
    return Given.find(name) != Given.end();
}

std::string TArguments::Value(std::string_view name) const {
    const auto it = Given.find(name);
    if (it != Given.end()) return it->second;
    // Known raises an error for a name absent from the table, so a misspelt name in a call shows
    // itself instead of reading as empty. A row without a default gives "".
    const char* fallback = Known(name).Default;
    return fallback ? fallback : "";
}

TArguments ParseArguments(int argc, const char* const* argv) {
    TArguments a;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" is too short to be an option and becomes positional here. After an option
        // that takes a value, as in "-o -", it is consumed with that option and never gets to this
        // test.
        if (!options || arg.size() < 2 || arg[0] != '-') {
            a.Positional.emplace_back(arg);
            continue;
        }
        // Everything after "--" is positional, even when it starts with a dash.
        if (arg == "--") {
            options = false;
            continue;
        }
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::optional<std::string_view> value;
        // Splits at the first '=' only, so a value may hold more of them: --message=a=b gives the
        // message "a=b".
        if (const size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const TOption* o = Find(name);
        if (!o) throw TArgumentError{"Unknown option '" + std::string(name) + "'."};
        if (!o->ValueName) {
            if (value)
                throw TArgumentError{"Unexpected value after '" +
                                     std::string(arg.substr(0, arg.find('='))) + "'."};
            // The stored text is empty because only the key's presence matters for a switch, which
            // is read with IsSet.
            a.Given[o->Long] = "";
            continue;
        }
        if (!value) {
            if (i + 1 >= argc)
                throw TArgumentError{"Missing value after '" + std::string(arg) + "'."};
            // Takes the next argument whatever it looks like, so a text starting with a dash can
            // be a value: "--message --quiet" sets the message to "--quiet". Advancing i keeps the
            // loop from reading it again as an option.
            value = argv[++i];
        }
        // Storing by the long name lets later code ask for "output" alone when -o was typed, and
        // makes a repeated option overwrite the earlier value.
        a.Given[o->Long] = std::string(*value);
    }
    return a;
}

namespace {

// --serve's address and the server's bounds.
void CheckServe(const TArguments& a, TCheckedOptions& c) {
    if (a.IsSet("batch") || a.IsSet("output"))
        throw TArgumentError{"--serve answers requests; it takes neither --batch nor -o"};
    const std::string where = a.Value("serve");
    // Looks for the last colon because an IPv6 host has colons of its own: "[::1]:8080" splits
    // into "[::1]" and "8080". Without a colon the whole text is the port and the host is the
    // loopback address.
    const size_t colon = where.rfind(':');
    c.Host = colon == std::string::npos ? "127.0.0.1" : where.substr(0, colon);
    const std::string port = colon == std::string::npos ? where : where.substr(colon + 1);
    // Parsed as int rather than a 16-bit type, so that 65536 is read whole and then refused by the
    // range test. Port 0 is accepted.
    int value = -1;
    const auto [at, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || at != port.data() + port.size() || value < 0 ||
        value > 65535)
        throw TArgumentError{"--serve needs [HOST:]PORT with a port from 0 to 65535: " + where};
    // The brackets only set an IPv6 address apart from its port, so Host is kept without them:
    // "[::1]" becomes "::1".
    if (c.Host.size() > 2 && c.Host.front() == '[' && c.Host.back() == ']')
        c.Host = c.Host.substr(1, c.Host.size() - 2);
    c.Port = value;
    c.Serve = true;
    c.MaxBody = Number(a, "max-body", 1024, 1 << 30);
    c.MaxRequests = Number(a, "max-requests", 1, 65536);
    // The upper bound also keeps the memory test below within range: 9 times 1 << 28 is about 2.4
    // thousand million, too much for int but not for the 64-bit MaxPixels.
    c.MaxPixels = Number(a, "max-pixels", 1, 1 << 28);
    c.MaxPerAddress = Number(a, "max-per-address", 0, 65536);
    c.Memory = Number64(a, "memory", int64_t(1) << 20, int64_t(1) << 40);
    c.DeadlineSeconds = Number(a, "deadline", 1, 3600);
    // A card and its answer take 8 bytes a pixel: the largest must fit.
    if (c.Memory < 9 * c.MaxPixels)
        throw TArgumentError{"--memory must be at least 9 times --max-pixels"};
}

// --batch's format, and no -o beside it.
void CheckBatch(const TArguments& a, TCheckedOptions& c) {
    if (a.IsSet("output"))
        throw TArgumentError{"--batch names its outputs in the records and --out-dir, not with -o"};
    // An explicit --batch-format wins over the file's name, and both are compared without regard
    // to case, so "CSV" and "cards.CSV" each mean csv. Standard input has no ending to go by and
    // is taken as jsonl.
    const std::string kind = a.IsSet("batch-format")
                                 ? AsciiLower(a.Value("batch-format"))
                                 : (EndsWithCsv(a.Value("batch")) ? "csv" : "jsonl");
    if (kind != "csv" && kind != "jsonl")
        throw TArgumentError{"--batch-format must be jsonl or csv: " + kind};
    c.Batch = true;
    c.Csv = kind == "csv";
}

// One card's output, and the format it or --format names.
void CheckOutput(const TArguments& a, TCheckedOptions& c) {
    const std::string output = a.Value("output");
    // Value gives "" both when -o is missing and when its value is empty, so one test covers the
    // two.
    if (output.empty()) throw TArgumentError{"an output file is needed (-o PATH)"};
    // A format from --format is already in place, so "--format png -o card.dat" passes without a
    // look at the ending. For "-" without --format, Format stays empty and whoever uses the
    // options must choose.
    if (!c.Format && output != "-") {
        c.Format = PictureFormatOfName(output);
        if (!c.Format)
            throw TArgumentError{"the output must end in .bmp, .png, .jpg, .jpeg or .webp, or "
                                 "--format must name one: " +
                                 output};
    }
}

} // namespace

// Checks what all kinds of run share first, then branches by kind. The first problem found ends
// the work, so the order of the tests decides which message a user with several mistakes sees.
TCheckedOptions CheckOptions(const TArguments& a) {
    TCheckedOptions c;
    if (!a.Positional.empty())
        throw TArgumentError{"unexpected argument '" + a.Positional.front() + "'"};
    c.Dpi = Number(a, "dpi", 1, 9600);
    c.Quality = Number(a, "quality", 0, 100);
    if (a.IsSet("message") && a.IsSet("message-file"))
        throw TArgumentError{"--message and --message-file exclude each other"};
    if (a.IsSet("thread") &&
        (a.IsSet("message") || a.IsSet("message-file") || a.IsSet("batch") || a.IsSet("serve")))
        throw TArgumentError{
            "--thread holds its messages; it takes neither --message, --message-file, --batch "
            "nor --serve"};
    const auto scale = ScaleOfText(a.Value("scale"));
    if (!scale)
        throw TArgumentError{"--scale must be " + std::string(ScaleRule) + ": " + a.Value("scale")};
    c.Scale = *scale;
    // Must come before CheckOutput, which consults the output's name only while Format is still
    // empty.
    if (a.IsSet("format")) {
        c.Format = PictureFormatOfWord(a.Value("format"));
        if (!c.Format)
            throw TArgumentError{"--format must be png, bmp, jpeg or webp: " + a.Value("format")};
    }
    if (a.IsSet("resume") && !a.IsSet("batch")) throw TArgumentError{"--resume is for --batch"};
    // Read only when given, since the row has no default and an empty text would fail as a number;
    // otherwise Jobs stays 0.
    if (a.IsSet("jobs")) c.Jobs = Number(a, "jobs", 1, 256);
    if (a.IsSet("serve")) {
        // Returns early because the tests below refuse server-only options and then demand an
        // output, neither of which applies to a server.
        CheckServe(a, c);
        return c;
    }
    if (a.IsSet("avatars")) throw TArgumentError{"--avatars is for --serve"};
    if (a.IsSet("fetch-avatars")) throw TArgumentError{"--fetch-avatars is for --serve"};
    if (a.IsSet("batch"))
        CheckBatch(a, c);
    else
        CheckOutput(a, c);
    return c;
}

std::string HelpText() {
    std::string text = "Usage: marvolet-render [options] -o PATH\n"
                       "       marvolet-render [options] --batch FILE [--out-dir DIR]\n"
                       "       marvolet-render [options] --serve [HOST:]PORT\n"
                       "Draws Marvolet message cards into picture files.\n\nOptions:\n";
    std::vector<std::string> names;
    // Collects the names first, because the column where descriptions start depends on the longest
    // of them.
    size_t column = 0;
    for (const TOption& o : Table) {
        std::string name = *o.Short ? "-" + std::string(o.Short) + ", " : "";
        name += "--" + std::string(o.Long);
        if (o.ValueName) name += " <" + std::string(o.ValueName) + ">";
        column = std::max(column, name.size());
        names.push_back(std::move(name));
    }
    column += 4; // two spaces before, two after
    for (size_t i = 0; i < names.size(); ++i) {
        std::string line = "  " + names[i];
        // Lines stay within 79 columns. The longest name, "--fetch-avatars <HOST,...>", has 26
        // characters, so descriptions start after column 30 and get 49. A name near 75 characters
        // would make this unsigned subtraction wrap round.
        for (const std::string& part : Wrap(Table[i].Description, 79 - column)) {
            // Pads the name on the first line; afterwards line is empty, so the same call makes
            // the whole indent of the lines that follow. It cannot cut a name, as column exceeds
            // the longest by 4.
            line.resize(column, ' ');
            text += line + part + '\n';
            line.clear();
        }
    }
    return text;
}

std::string VersionText() {
    // Joined by the compiler, so MARVOLET_VERSION has to be a string literal.
    return "marvolet-render " MARVOLET_VERSION "\n";
}

std::string UsageErrorText(std::string_view message) {
    return "marvolet-render: " + std::string(message) +
           "\nTry 'marvolet-render --help' for more information.\n";
}
