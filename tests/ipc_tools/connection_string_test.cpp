/*
 * Checks the text that client and server exchange when connecting, in both directions. A
 * connection string is a configuration name followed by ':' and a list of '>key=value' pairs, and
 * the server's reply is such a list on its own. The tests start with the list syntax and the table
 * of registered options, which fixes both the order of writing and the type an option is parsed
 * to. They then build and parse whole messages and pin down which faults are refused and which
 * fall back to a default.
 */
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/connection_string.h"
#include "ipc_tools/registered_client_options.h"

#include "server_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <typeindex>

namespace ipc_tools {
namespace {

using Pairs = std::map<std::string, std::string>;

// The list must open with '>' and each part needs a non-empty key and an '='. The first '=' ends
// the key, so "a=1=2" gives the value "1=2". One trailing '>' is accepted but an empty part in the
// middle is not, and the last of two equal keys wins. Empty text is a valid empty list, which
// differs from no result.
TEST(ConnectionString, KeyValueLists) {
    const std::vector<std::pair<std::string, std::optional<Pairs>>> cases = {
            {"", Pairs{}},
            {"a=b", std::nullopt},
            {">", std::nullopt},
            {">a=1>b=2>", Pairs{{"a", "1"}, {"b", "2"}}},
            {">a=1>>b=2", std::nullopt},
            {">=1", std::nullopt},
            {">a=", Pairs{{"a", ""}}},
            {">a=1=2", Pairs{{"a", "1=2"}}},
            {">a=1>a=2", Pairs{{"a", "2"}}},
            {">a>b=1", std::nullopt},
            {">a=1>b", std::nullopt},
            {">k=with spaces", Pairs{{"k", "with spaces"}}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(connection_string::get_kvps(text), expected) << text;
    }
}

TEST(ClientOptions, FourteenRegisteredInOrder) {
    const client_options::RegisteredClientOptions options;
    const std::vector<std::pair<std::string, std::type_index>> expected = {
            {"barcode_kits", typeid(std::string)},     {"require_barcodes_both_ends", typeid(bool)},
            {"enable_trim_barcodes", typeid(bool)},    {"trim_adapters", typeid(bool)},
            {"trim_primers", typeid(bool)},            {"align_ref", typeid(std::string)},
            {"bed_file", typeid(std::string)},         {"minimap_opt_string", typeid(std::string)},
            {"move_enabled", typeid(bool)},            {"barcode_list", typeid(std::string)},
            {"pair_by_channel", typeid(bool)},         {"chunk_size", typeid(unsigned long)},
            {"estimate_poly_a", typeid(bool)},         {"poly_a_config", typeid(std::string)},
    };
    // Both sizes are asserted first, because the loop advances an iterator over ordered_names
    // without checking for its end.
    ASSERT_EQ(options.ordered_names.size(), expected.size());
    ASSERT_EQ(options.option_types.size(), expected.size());
    auto name = options.ordered_names.begin();
    for (const auto& [expected_name, type] : expected) {
        EXPECT_EQ(*name++, expected_name);
        EXPECT_EQ(options.option_types.at(expected_name), type) << expected_name;
    }
}

TEST(ConnectionInfo, BuildsInRegistrationOrderAndParsesBack) {
    test_support::TempDir directory;
    const std::string reference = (directory.path() / "ref.fa").string();
    std::ofstream(reference) << ">chr1\nACGT\n";

    // Options go in here in a different order from the registered one, so the expected text proves
    // that registration order decides.
    ConnectionInfo info;
    info.config = "cfg";
    info.client_name = "probe";
    info.timeout_interval = 15000;
    info.priority = 0;
    info.align_ref = reference;
    info.options.insert<bool>("trim_primers", true);
    info.options.insert("barcode_kits", std::string("K1 K2"));
    info.options.insert<uint64_t>("chunk_size", 10000);
    info.options.insert("align_ref", reference);
    info.options.insert("minimap_opt_string", std::string("-k 15 -w=3"));
    info.options.insert<bool>("move_enabled", false);
    // An option without a registration is left out of the text without an error.
    info.options.insert("not_registered", std::string("x"));

    const std::string text = info.build_connection_string();
    // Timeout and client name come first, then the registered options that are set. Booleans are
    // written as 1 or 0, and align_ref appears once although both the field and the option hold
    // it.
    EXPECT_EQ(text, "cfg:>timeout_interval=15000>client_name=probe>barcode_kits=K1 K2>trim_primers=1>align_ref=" +
                            reference + ">minimap_opt_string=-k 15 -w=3>move_enabled=0>chunk_size=10000");

    // A starting value that parse() must overwrite: a successfully read option list clears the
    // error text.
    std::string error = "untouched";
    const auto parsed = ConnectionInfo::parse(text, error);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(error, "");
    EXPECT_EQ(parsed->config, "cfg");
    EXPECT_EQ(parsed->client_name, "probe");
    EXPECT_EQ(parsed->timeout_interval, 15000u);
    // The priority of 0 set above is not part of the text, so the parsed object has its default of
    // 2.
    EXPECT_EQ(parsed->priority, 2);
    EXPECT_EQ(parsed->barcode_kits, "K1 K2");
    EXPECT_EQ(parsed->align_ref, reference);
    EXPECT_EQ(parsed->minimap_opt_string, "-k 15 -w=3");
    EXPECT_EQ(parsed->bed_file, "");
    EXPECT_EQ(parsed->options.get_as_string("trim_primers"), "1");
    EXPECT_EQ(parsed->options.get_as_string("move_enabled"), "0");
    uint64_t* chunk_size = nullptr;
    ASSERT_TRUE(parsed->options.extract("chunk_size", chunk_size));
    ASSERT_NE(chunk_size, nullptr);
    EXPECT_EQ(*chunk_size, 10000u);
    EXPECT_FALSE(parsed->options.exists("not_registered"));
}

TEST(ConnectionInfo, MakesRelativeFilesCanonical) {
    test_support::TempDir directory;
    const std::filesystem::path folder = directory.path().string();
    std::ofstream(folder / "regions.bed") << "chr1\t0\t10\n";
    // The working directory belongs to the whole process, so it is changed just around the build
    // and put back before the checks.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    ConnectionInfo info;
    info.bed_file = "regions.bed";
    info.align_ref = "/absolute/is/kept.idx";
    (void)info.build_connection_string();
    std::filesystem::current_path(previous);
    // Building also rewrites the field in the object itself. The expected path is made canonical
    // too, since the temporary folder may be reached through a symbolic link.
    EXPECT_EQ(info.bed_file, std::filesystem::canonical(folder / "regions.bed").string());
    EXPECT_EQ(info.align_ref, "/absolute/is/kept.idx");
}

TEST(ConnectionInfo, RefusesValuesThatWouldInjectOptions) {
    // Takes a copy, so path rewriting during the build does not touch the object of the test.
    auto build = [](ConnectionInfo info) { return info.build_connection_string(); };
    ConnectionInfo name;
    // If this were written as it stands, the reader would see two pairs, client_name=me and
    // move_enabled=1.
    name.client_name = "me>move_enabled=1";
    EXPECT_THROW(build(name), std::runtime_error);
    ConnectionInfo option;
    option.options.insert("barcode_kits", std::string("K1>trim_primers=1"));
    EXPECT_THROW(build(option), std::runtime_error);
    ConnectionInfo config;
    // In a configuration name the sequence ":>" is refused, because it marks where the option list
    // begins.
    config.config = "cfg:>move_enabled=1";
    EXPECT_THROW(build(config), std::runtime_error);

    // '>' alone in the configuration name is still read back.
    ConnectionInfo unusual;
    unusual.config = "cfg>x";
    std::string error;
    EXPECT_EQ(ConnectionInfo::parse(build(unusual), error)->config, "cfg>x");
}

TEST(ConnectionInfo, ParseEdgeCases) {
    std::string error = "untouched";
    // Without a '>' there is no option list: the whole text, colon included, becomes the
    // configuration and the error text is not touched.
    auto no_options = ConnectionInfo::parse("cfg:", error);
    ASSERT_TRUE(no_options);
    EXPECT_EQ(no_options->config, "cfg:");
    EXPECT_EQ(error, "untouched");

    EXPECT_FALSE(ConnectionInfo::parse("cfg:>", error));
    EXPECT_EQ(error, "Failed to parse barcoding options in connection string: >");

    // The list itself is well formed here, but a timeout that is no number makes the whole parse
    // fail.
    EXPECT_FALSE(ConnectionInfo::parse("cfg:>timeout_interval=soon", error));
    EXPECT_EQ(error, "Failed to parse barcoding options in connection string: >timeout_interval=soon");

    // Registered options are more lenient than the timeout: "true" is not read as 1, and a chunk
    // size that is no number becomes 0, both without an error.
    const auto word_true = ConnectionInfo::parse("cfg:>trim_primers=true>chunk_size=x", error);
    ASSERT_TRUE(word_true);
    EXPECT_EQ(error, "");
    EXPECT_EQ(word_true->options.get_as_string("trim_primers"), "0");
    EXPECT_EQ(word_true->options.get_as_string("chunk_size"), "0");

    // Both the configuration name and the option list.
    const auto list_only = ConnectionInfo::parse(">client_name=x", error);
    ASSERT_TRUE(list_only);
    EXPECT_EQ(list_only->config, ">client_name=x");
    EXPECT_EQ(list_only->client_name, "x");
}

TEST(ConnectedInfo, WritesAndParses) {
    ConnectedInfo info;
    info.client_uid = "7";
    info.server_version = "1.2.3";
    info.minimap_version = "2.26";
    // This field is not part of the message, so it comes back empty after parsing.
    info.gpu_names = "never sent";
    const std::string text = info.create_message_string();
    EXPECT_EQ(text, ">client_uid=7>server_version=1.2.3>minimap_version=2.26");
    const auto parsed = ConnectedInfo::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->client_uid, "7");
    EXPECT_EQ(parsed->server_version, "1.2.3");
    EXPECT_EQ(parsed->minimap_version, "2.26");
    EXPECT_EQ(parsed->gpu_names, "");

    // The three keys must be present. The version values may be empty, as shown below, and unknown
    // keys are ignored.
    EXPECT_FALSE(ConnectedInfo::parse(">client_uid=7>server_version=1.2.3"));
    EXPECT_FALSE(ConnectedInfo::parse("client_uid=7"));
    // Without a client id the connection cannot be addressed.
    EXPECT_FALSE(ConnectedInfo::parse(">client_uid=>server_version=>minimap_version="));
    const auto empty_versions = ConnectedInfo::parse(">client_uid=3>server_version=>minimap_version=>extra=1");
    ASSERT_TRUE(empty_versions);
    EXPECT_EQ(empty_versions->server_version, "");
}

}  // namespace
}  // namespace ipc_tools
