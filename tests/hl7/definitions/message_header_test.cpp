// What the header of a message means in each version, with the definitions file beside the test
// program and with the built-in tables alone: the answers must not depend on the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl7/codec/validation.h"
#include "hl7/definitions/catalog.h"

namespace tavrin::hl7 {
namespace {

class MessageHeaderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    use_spec_catalog_file(GetParam() ? default_spec_catalog_path() : std::filesystem::path());
  }
  void TearDown() override { use_spec_catalog_file(default_spec_catalog_path()); }
};

std::vector<std::string> errors(const ParsedMessage& parsed) {
  std::vector<std::string> out;
  for (const auto& issue : *parsed.validation) {
    if (issue.is_error()) out.push_back(issue.code + " " + issue.path + " " + issue.message);
  }
  return out;
}

// The message's date and time (MSH-7) is optional up to 2.3.1 and required from 2.4 on; a missing
// required header field is one finding.
TEST_P(MessageHeaderTest, RequiredHeaderFieldsFollowTheVersion) {
  struct Case {
    const char* version;
    std::vector<std::string> expected;
  };
  const std::string required = "REQUIRED_FIELD MSH-7 MSH-7 is required.";
  const Case cases[] = {{"2.2", {}},         {"2.3", {}},         {"2.3.1", {}},
                        {"2.4", {required}}, {"2.5", {required}}, {"2.7.1", {required}}};
  for (const Case& c : cases) {
    const std::string text =
        std::string("MSH|^~\\&|LAB|HOSP|EHR|HOSP|||ACK|C1|P|") + c.version + "\rMSA|AA|M1";
    const ParsedMessage parsed = parse_and_validate(text);
    EXPECT_EQ(errors(parsed), c.expected) << c.version;
  }
  // Every other header field the version requires is still reported, each once.
  const ParsedMessage bare = parse_and_validate("MSH|^~\\&||||||||||2.3.1\rMSA|AA|M1");
  EXPECT_EQ(errors(bare), (std::vector<std::string>{"REQUIRED_FIELD MSH-9 MSH-9 is required.",
                                                    "REQUIRED_FIELD MSH-10 MSH-10 is required.",
                                                    "REQUIRED_FIELD MSH-11 MSH-11 is required."}));
}

// A type with an empty trigger component is the type alone: known, with no trigger event.
TEST_P(MessageHeaderTest, AnEmptyTriggerIsTheTypeAlone) {
  for (const char* msh9 : {"ACK^", "ACK^^ACK"}) {
    const ParsedMessage parsed =
        parse_and_validate(std::string("MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240301120000||") + msh9 +
                           "|C1|P|2.5.1\rMSA|AA|M1");
    EXPECT_EQ(parsed.summary.message_type, "ACK") << msh9;
    EXPECT_EQ(parsed.summary.trigger_event, "") << msh9;
    EXPECT_TRUE(parsed.validation->empty()) << msh9 << " " << parsed.validation->front().message;
  }
  EXPECT_EQ(get_message_type("ACK^", "2.5.1").to_json(),
            get_message_type("ACK", "2.5.1").to_json());
  EXPECT_NE(get_message_type("ACK^", "2.5.1").name, "Unknown");
}

// A field whose data type varies with the message is named one way in every version.
TEST_P(MessageHeaderTest, VariesIsOneName) {
  for (const char* version : {"2.2", "2.3.1", "2.5.1"}) {
    EXPECT_EQ(get_field("OBX", 5, version).attributes.at("type"), "varies") << version;
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheFile, MessageHeaderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "file" : "builtin"; });

}  // namespace
}  // namespace tavrin::hl7
