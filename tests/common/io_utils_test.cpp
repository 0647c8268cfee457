/*
 * Tests helpers for paths, time conversion, text and tab-separated tables, up to loading a model
 * table from a file. Most tests compare a returned value with a literal. Failures are turned into
 * text, by expect_runtime_error for a callable and by parse for table input, so that the exact
 * message can be checked. File tests write their input through TempFolder, whose folder must
 * outlive the calls that read from it. One test also changes the process's working directory and
 * has to set it back.
 */
#include "common/io_utils.h"
#include "common/text_file.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A scratch folder with files written into it.
class TempFolder {
public:
    fs::path path() const { return m_dir.path().string(); }
    std::string write(const std::string& name, const std::string& content) const {
        const auto file = path() / name;
        // Binary mode keeps line ends and byte order marks exactly as given. The temporary stream
        // closes at the end of this statement, so the content is on disk before the path is
        // returned.
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }

private:
    test_support::TempDir m_dir;
};

// Returns the message of the std::runtime_error that the action throws. If nothing is thrown, it
// records a failure and returns an empty text, so the calling test carries on. Exceptions of other
// types pass through.
std::string expect_runtime_error(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    ADD_FAILURE() << "no std::runtime_error";
    return {};
}

TEST(CanonicalPath, EmptyAbsoluteRelativeAndMissing) {
    EXPECT_EQ(common::make_canonical_path(""), "");
    // An absolute path comes back unchanged even though the file does not exist, while a missing
    // relative path throws, as checked below.
    EXPECT_EQ(common::make_canonical_path("/no/such/file"), "/no/such/file");

    TempFolder folder;
    folder.write("model.txt", "x");
    // The folder must exist, because "./sub/../model.txt" passes through it when it is resolved.
    fs::create_directory(folder.path() / "sub");
    // The working directory belongs to the whole process. It is restored before the temporary
    // folder goes away, so later tests do not start in a deleted directory.
    const auto previous = fs::current_path();
    fs::current_path(folder.path());
    EXPECT_EQ(common::make_canonical_path("./sub/../model.txt"),
              fs::canonical(folder.path() / "model.txt").string());
    const std::string message =
        expect_runtime_error([] { (void)common::make_canonical_path("missing.txt"); });
    fs::current_path(previous);
    const std::string prefix = "Error while converting relative path missing.txt to file: ";
    // rfind with position 0 can match only at the start, which makes this a starts-with check.
    EXPECT_EQ(message.rfind(prefix, 0), 0U) << message;
    // The rest of the message is compared with the system's own error text rather than a literal,
    // since its wording varies by platform.
    EXPECT_EQ(message.substr(prefix.size()), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(ExecutablePath, NamesThisTestProgram) {
    const auto path = common::executable_path();
    EXPECT_TRUE(path.is_absolute());
    // Ties the test to the name of the built program; renaming that target breaks this line.
    EXPECT_EQ(path.filename(), "common_tests");
}

TEST(TimeUtils, ConversionsAndFailures) {
    // This is 90061 seconds: one day, one hour, one minute and one second after the epoch, so 2
    // January 1970, 01:01:01 UTC. tm_year counts from 1900, hence 70.
    const time_t epoch_day = 86400 + 3600 + 61;
    const std::tm utc = common::gmtime_threadsafe(&epoch_day);
    EXPECT_EQ(utc.tm_year, 70);
    EXPECT_EQ(utc.tm_mday, 2);
    EXPECT_EQ(utc.tm_hour, 1);
    EXPECT_EQ(utc.tm_min, 1);
    EXPECT_EQ(utc.tm_sec, 1);

    // A time whose year does not fit the C library's int gives an all-zero result.
    const time_t far = std::numeric_limits<time_t>::max();
    for (const std::tm& failed : {common::gmtime_threadsafe(&far), common::localtime_threadsafe(&far)}) {
        EXPECT_EQ(failed.tm_year, 0);
        // A real date has a day from 1 to 31, so 0 tells the failed conversion apart from a valid
        // one.
        EXPECT_EQ(failed.tm_mday, 0);
    }

    std::tm local = common::localtime_threadsafe(&epoch_day);
    // Going to local time and back must return the starting value, which avoids assuming a time
    // zone for the machine.
    EXPECT_EQ(common::mktime_threadsafe(&local), epoch_day);
}

TEST(TimeUtils, CurrentDateTimeLayout) {
    const std::string text = common::currentDateTime();
    // Ten characters of date, a space, eight of time, a dot and three digits make 23. The
    // assertion stops the test here, before the positions below are compared.
    ASSERT_EQ(text.size(), 23U) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Gives the expected character for each position, with '9' standing for any digit.
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : i == 19 ? '.' : '9';
        if (expected == '9') {
            // isdigit is undefined for negative values other than EOF, which a plain char may
            // hold, hence the cast.
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
        } else {
            EXPECT_EQ(text[i], expected) << text;
        }
    }
}

TEST(TextUtils, RelativePath) {
    // From "/a/b/c" to "/a/x" the shared part is "/a", so the result climbs two levels and then
    // names x. Trailing slashes on the base do not count, and equal paths give an empty text.
    const struct {
        const char* path;
        const char* base;
        const char* expected;
    } cases[] = {
        {"/a/b/c/d", "/a/b/", "c/d"},
        {"/a/x", "/a/b/c", "../../x"},
        {"/a/b", "/a/b", ""},
        {"/a/b", "/a/b///", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::relativePath(c.path, c.base), c.expected) << c.path << " vs " << c.base;
    }
}

TEST(TextUtils, SmallTextJobs) {
    // Whitespace inside the text is removed as well, not just at the ends.
    EXPECT_EQ(common::trim("a b\tc \n"), "abc");
    // The dots count towards the limit: 6 leaves three letters plus "...". A text exactly as long
    // as the limit is unchanged, and a limit below three still yields all three dots.
    EXPECT_EQ(common::trunc_long_str("abcdefgh", 6), "abc...");
    EXPECT_EQ(common::trunc_long_str("abcdefgh", 8), "abcdefgh");
    EXPECT_EQ(common::trunc_long_str("abcdefgh", 2), "...");
    // A leading byte order mark is dropped only when all three bytes are present, and at most one
    // trailing carriage return is removed.
    EXPECT_EQ(common::clean_string("\r"), "");
    EXPECT_EQ(common::clean_string("\xEF\xBB\xBFx\r"), "x");
    EXPECT_EQ(common::clean_string("\xEF\xBB"), "\xEF\xBB");
    EXPECT_EQ(common::clean_string("a\r\r"), "a\r");
}

TEST(TextUtils, SprintfAroundTheBufferSize) {
    EXPECT_EQ(common::Sprintf("%d-%s", 7, "x"), "7-x");
    // The lengths straddle 1024 bytes: 1023 characters and the terminating zero fill that size
    // exactly, and 1024 characters need one byte more.
    for (const int length : {1023, 1024, 5000}) {
        const std::string text = common::Sprintf("%s", std::string(static_cast<std::size_t>(length), 'q').c_str());
        EXPECT_EQ(text, std::string(static_cast<std::size_t>(length), 'q'));
    }
    // The result ends at the first zero character, so "b" is lost.
    EXPECT_EQ(common::Sprintf("%s%c%s", "a", '\0', "b"), "a");
}

TEST(TextUtils, EncodeFloat) {
    // Trailing zeros are cut, but one digit stays after the point when the precision allows one;
    // precision 0 leaves a bare "3.". A value that rounds to zero loses its minus sign, as -0.0001
    // with two digits does.
    const struct {
        float value;
        int precision;
        const char* expected;
    } cases[] = {
        {2.5F, 3, "2.5"},  {2.0F, 3, "2.0"},   {3.0F, 0, "3."},     {-0.0001F, 2, "0.0"},
        {-0.0F, 1, "0.0"}, {1.25F, 4, "1.25"}, {10.0F, 2, "10.0"}, {-1.5F, 3, "-1.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::encode_float(c.value, c.precision), c.expected) << c.value << " " << c.precision;
    }
}

TEST(TextUtils, ShortenAndDemangle) {
    // The space inside "unsigned int" survives while the others go, and the allocator argument
    // remains. In the string and float cases below the allocator is dropped.
    EXPECT_EQ(common::shortenClassname("std::vector<unsigned int, std::allocator<unsigned int> >"),
              "vector<unsigned int,allocator<unsigned int>>");
    EXPECT_EQ(common::shortenClassname(
                  "std::vector<std::basic_string<char, std::char_traits<char>, std::allocator<char> >, "
                  "std::allocator<std::basic_string<char, std::char_traits<char>, std::allocator<char> > > >"),
              "vector<string>");
    EXPECT_EQ(common::shortenClassname("struct foo::Bar"), "foo::Bar");
    // The word "class" is removed even when it is the tail of a longer name.
    EXPECT_EQ(common::shortenClassname("subclass"), "sub");
    EXPECT_EQ(common::demangle(typeid(std::vector<float>).name()), "vector<float>");
    // Text that cannot be demangled is not an error; it goes through the same shortening, which
    // strips its spaces.
    EXPECT_EQ(common::demangle("not a mangled name"), "notamangledname");
}

// Parses `text` as a table; returns the error text, or "" when it parsed.
std::string parse(common::TextFile& table, const std::string& text) {
    std::stringstream in(text);
    try {
        table.read_input(in);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

TEST(TextFile, HeaderCommentsAndRows) {
    common::TextFile table;
    // A "#" line is a comment only above the header, so "#4" in the last row is an ordinary cell.
    // The column name x occurs twice: the header keeps both, and the index points to the later
    // one, column 2.
    ASSERT_EQ(parse(table, "# one\n#two\r\nx\ty\tx\r\n1\t2\t3\n#4\t\t6"), "");
    EXPECT_EQ(table.m_header, (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_EQ(table.m_column_index, (std::map<std::string, int>{{"x", 2}, {"y", 1}}));
    ASSERT_EQ(table.m_columns.size(), 3U);
    EXPECT_EQ(table.m_columns[0], (std::vector<std::string>{"1", "#4"}));
    EXPECT_EQ(table.m_columns[1], (std::vector<std::string>{"2", ""}));
    EXPECT_EQ(table.m_columns[2], (std::vector<std::string>{"3", "6"}));

    common::TextFile empty;
    ASSERT_EQ(parse(empty, ""), "");
    // Empty input counts as a header with one unnamed column and no rows.
    EXPECT_EQ(empty.m_header, std::vector<std::string>{""});
    EXPECT_EQ(empty.m_columns, std::vector<std::vector<std::string>>(1));
}

TEST(TextFile, IncompleteRowsNameTheirLine) {
    // Line numbers start at 1. A blank line is not skipped: it counts as a row with one cell, so
    // it is incomplete in a table of two columns.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"a\tb\tc\n1\t2\t3\n1\t2\n", "Error: Incomplete row in line 3: expecting 3 columns but got 2"},
        {"a\tb\n1\t2\n\n", "Error: Incomplete row in line 3: expecting 2 columns but got 1"},
        // Comment lines above the header count as lines.
        {"#c\n#c\na\tb\n1\t2\n1\n", "Error: Incomplete row in line 5: expecting 2 columns but got 1"},
        {"a\n1\t2\n", "Error: Incomplete row in line 2: expecting 1 columns but got 2"},
    };
    for (const auto& c : cases) {
        common::TextFile table;
        EXPECT_EQ(parse(table, c.text), c.error) << c.text;
    }
    common::TextFile partial;
    // The returned error is ignored here because the check is about what stays: the complete row
    // read before the faulty one is kept.
    parse(partial, "a\tb\n1\t2\n3\n");
    EXPECT_EQ(partial.m_columns[0], std::vector<std::string>{"1"});
}

TEST(TextFile, OpenReadsFilesAndReportsMissingOnes) {
    TempFolder folder;
    common::TextFile table;
    table.m_file_name = "kept";
    // The byte order mark must not end up in the first column name, and the last row has no line
    // end. Open also leaves m_file_name as the caller set it.
    table.Open(folder.write("t.tsv", "\xEF\xBB\xBFk\tv\n1\t2"));
    EXPECT_EQ(table.m_header, (std::vector<std::string>{"k", "v"}));
    EXPECT_EQ(table.m_columns[1], std::vector<std::string>{"2"});
    EXPECT_EQ(table.m_file_name, "kept");

    const std::string missing = (folder.path() / "none.tsv").string();
    EXPECT_EQ(expect_runtime_error([&] { table.Open(missing); }),
              "Error: Failed to open file \"" + missing + "\"");
}

// Builds a model table with the given number of rows, where row i has the mean i + 0.5.
std::string model_text(int rows, const std::string& extra_header = "") {
    std::string text = "kmer\tlevel_mean\tlevel_stdv\tsd_mean\tsd_stdv" + extra_header + "\n";
    for (int i = 0; i < rows; ++i) {
        text += "AAA\t" + std::to_string(i) + ".5\t2x\t\tq\n";
        // Swaps the end of the row just appended, which rfind finds as the last match, so row 0
        // becomes "AAA", "0.5", "2x", "2", "4".
        text.replace(text.rfind("\t\tq"), 3, "\t2\t4");
    }
    return text;
}

TEST(LoadModel, ReadsTablesOfEveryKmerLength) {
    TempFolder folder;
    // The row count is 4^k, one row for each k-mer over four letters: 4^3 = 64 up to 4^7 = 16384.
    for (const auto& [rows, k] : {std::pair{64, 3}, {256, 4}, {1024, 5}, {4096, 6}, {16384, 7}}) {
        std::vector<float> mean, stdv, sd_mean, sd_stdv;
        EXPECT_EQ(common::load_model(folder.write("m.tsv", model_text(rows)), mean, stdv, sd_mean, sd_stdv), k);
        ASSERT_EQ(mean.size(), static_cast<std::size_t>(rows));
        EXPECT_FLOAT_EQ(mean[3], 3.5F);
        EXPECT_FLOAT_EQ(stdv[0], 2.0F);     // characters after the number are ignored
        EXPECT_FLOAT_EQ(sd_mean[0], 2.0F);
        EXPECT_FLOAT_EQ(sd_stdv[0], 0.5F);  // 2^3 / 4^2
    }
}

TEST(LoadModel, BadTables) {
    TempFolder folder;
    std::vector<float> mean, stdv, sd_mean, sd_stdv;
    // 100 is not a power of four. The length is refused only after the rows are read, so the
    // vectors already hold the 100 values checked below.
    const std::string hundred = folder.write("h.tsv", model_text(100));
    EXPECT_EQ(expect_runtime_error([&] { common::load_model(hundred, mean, stdv, sd_mean, sd_stdv); }),
              "Invalid model length.");
    EXPECT_EQ(mean.size(), 100U);
    EXPECT_FLOAT_EQ(mean[99], 99.5F);

    const std::string header_only = folder.write("e.tsv", model_text(0));
    EXPECT_EQ(expect_runtime_error([&] { common::load_model(header_only, mean, stdv, sd_mean, sd_stdv); }),
              "Invalid model length.");
    // The same vectors are reused from the call above, so this also shows that old values do not
    // survive a failed load.
    EXPECT_TRUE(sd_stdv.empty());

    // A deviation of 0, written or read as 0, would give infinite weights: refused with the line.
    for (const char* zero : {"0", "0.0", "", "none"}) {
        std::string text = "# comment\n" + model_text(64);
        const std::string second_row = "AAA\t1.5\t2x\t2\t4\n";  // line 4, after comment and header
        // Changes just the last cell of the row whose mean is 1.5; the other 63 rows stay valid,
        // so the error must point at this one.
        text.replace(text.find(second_row), second_row.size(), std::string("AAA\t1.5\t2x\t2\t") + zero + "\n");
        const std::string zero_sd = folder.write("zero.tsv", text);
        EXPECT_EQ(expect_runtime_error([&] { common::load_model(zero_sd, mean, stdv, sd_mean, sd_stdv); }),
                  std::string("Invalid sd_stdv '") + zero + "' in line 4 of model file \"" + zero_sd +
                      "\": sd_mean^3 / sd_stdv^2 has no finite value.");
    }

    const std::string empty = folder.write("z.tsv", "");
    // Checks only that the message names the level_mean column, not its full wording.
    EXPECT_NE(expect_runtime_error([&] { common::load_model(empty, mean, stdv, sd_mean, sd_stdv); })
                  .find("level_mean"),
              std::string::npos);
}

}  // namespace
