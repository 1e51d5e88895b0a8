// Custom profile routes: creation from JSON and forms, the rule and review changes, their error
// answers, and the cache clearing and audit row that follow every successful change only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hl7/profiles/pdf_drafting.h"
#include "hl7/routes/hl7_app.h"
#include "support/pdf_fixture.h"

namespace tavrin::hl7::testing {
namespace {

using platform::OrderedJson;

class ProfileRoutes : public ::testing::Test {
 protected:
  Hl7App app;
  ApiClient client{app.port()};

  std::string create(const std::string& name) {
    OrderedJson body = OrderedJson::object();
    body["name"] = name;
    const auto result = client.send_json("POST", "/api/definition/custom-profiles", body);
    EXPECT_EQ(result.status, 201) << result.body;
    return result.json()["profile"]["id"].get<std::string>();
  }
  std::string base(const std::string& id) { return "/api/definition/custom-profiles/" + id; }
  tavrin::testing::HttpResult put_rule(const std::string& id, const std::string& path,
                                       const OrderedJson& rule) {
    return client.send_json("PUT", base(id) + "/field-overrides/" + path, rule);
  }
};

TEST_F(ProfileRoutes, JsonCreation) {
  const auto result = client.send("POST", "/api/definition/custom-profiles",
                                  R"({"name": "Lab Feed", "description": "partner"})");
  ASSERT_EQ(result.status, 201) << result.body;
  const OrderedJson body = result.json();
  EXPECT_EQ(body["profile"]["id"], "custom-lab-feed");
  EXPECT_EQ(body["profile"]["base_version"], "2.5.1");
  EXPECT_EQ(body["profile"]["description"], "partner");
  EXPECT_EQ(body["available_versions"].back()["id"], "custom-lab-feed");

  const auto rows = app.audit_rows("CUSTOM_HL7_PROFILE_CREATED");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["details"], "Created custom HL7 profile custom-lab-feed");
  EXPECT_EQ(rows[0]["actor"], "system");

  // The new profile is a catalog version at once.
  EXPECT_EQ(client.get("/api/definition/all?version=custom-lab-feed").json()["version"],
            "custom-lab-feed");
  const OrderedJson listed = client.get("/api/definition/custom-profiles").json();
  ASSERT_EQ(listed["profiles"].size(), 1u);
  EXPECT_EQ(listed["profiles"][0]["name"], "Lab Feed");
}

TEST_F(ProfileRoutes, CreationNames) {
  // Blanks are a name: the check does not trim.
  EXPECT_EQ(create("   "), "custom-custom-profile");
  for (const char* body : {R"({"name": ""})", R"({})", R"({"name": 7})", "not json"}) {
    const auto result = client.send("POST", "/api/definition/custom-profiles", body);
    EXPECT_EQ(result.status, 400) << body;
    EXPECT_EQ(result.json()["error"], "Profile name is required.") << body;
  }
  // A name whose folder would pass what a file system holds.
  const auto long_name = client.send_json("POST", "/api/definition/custom-profiles",
                                          OrderedJson{{"name", std::string(300, 'n')}});
  EXPECT_EQ(long_name.status, 400);
  EXPECT_EQ(long_name.json()["error"], "Custom profile name is too long: at most 184 characters.");
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_CREATED").size(), 1u);
}

TEST_F(ProfileRoutes, MultipartCreationWithADocument) {
  const auto form = multipart({{"name", "Spec Feed"}, {"base_version", "2.4"}}, "spec.pdf",
                              "%PDF-1.4\n%%EOF\n", true);
  const auto result =
      client.send("POST", "/api/definition/custom-profiles", form.body, form.content_type);
  ASSERT_EQ(result.status, 201) << result.body;
  const OrderedJson profile = result.json()["profile"];
  EXPECT_EQ(profile["base_version"], "2.4");
  const std::string status = profile["extraction"]["status"].get<std::string>();
  EXPECT_TRUE(status == "draft_extracted" || status == "needs_extraction") << status;
  ASSERT_EQ(profile["documents"].size(), 1u);
  EXPECT_EQ(profile["documents"][0]["file_name"], "spec.pdf");

  // A form without a file and without a base version.
  const auto plain = multipart({{"name", "Plain"}});
  const OrderedJson plain_profile =
      client.send("POST", "/api/definition/custom-profiles", plain.body, plain.content_type)
          .json()["profile"];
  EXPECT_EQ(plain_profile["base_version"], "2.5.1");
  EXPECT_EQ(plain_profile["extraction"]["status"], "pending_review");
}

TEST_F(ProfileRoutes, ADocumentCutByThePageLimitIsAnsweredWithWhereItStopped) {
  tavrin::testing::PdfSpec spec;
  spec.pages = {{tavrin::testing::text_lines_content({"Introduction"}), {}},
                {tavrin::testing::text_lines_content({"Contents"}), {}},
                {tavrin::testing::text_lines_content(
                     {"Seg/Field Req HL7 Name Length", "PID-3 Y Patient Identifier List 250"}),
                 {}}};
  set_pdf_text_limits({.max_pages = 2});
  const auto form =
      multipart({{"name", "Long Spec"}}, "long.pdf", tavrin::testing::make_pdf(spec), true);
  const auto result =
      client.send("POST", "/api/definition/custom-profiles", form.body, form.content_type);
  set_pdf_text_limits({});
  ASSERT_EQ(result.status, 201) << result.body;
  const OrderedJson extraction = result.json()["profile"]["extraction"];
  EXPECT_EQ(
      extraction["message"],
      "Drafted 0 fields across 0 segments from the imported PDF. Review before production use. "
      "Reading stopped after page 2 of 3: the page limit is 2 pages.");
  EXPECT_EQ(extraction["reading_stopped"],
            OrderedJson::parse(R"({"last_page": 2, "page_count": 3, "reason": "page_limit"})"));

  // Re-extraction within the default limits reads the table and drops the stop record.
  const std::string id = result.json()["profile"]["id"].get<std::string>();
  const auto again = client.send("POST", base(id) + "/reextract");
  ASSERT_EQ(again.status, 200) << again.body;
  const OrderedJson reread = again.json()["profile"]["extraction"];
  EXPECT_EQ(
      reread["message"],
      "Drafted 1 fields across 1 segments from the imported PDF. Review before production use.");
  EXPECT_FALSE(reread.contains("reading_stopped"));
}

TEST_F(ProfileRoutes, ADocumentPastAContentBoundIsAnsweredWithTheBound) {
  // One page whose content inflates to 1 MiB from a few KiB, uploaded with a 64 KiB stream bound.
  std::string content;
  while (content.size() < (size_t{1} << 20)) content += "0 0 m 9 9 l S\n";
  tavrin::testing::PdfSpec spec;
  spec.pages = {
      {content + tavrin::testing::text_lines_content({"PID-3 Y Patient Identifier List 250"}), {}}};
  set_pdf_text_limits({.max_stream_bytes = 65536});
  const auto form =
      multipart({{"name", "Bomb"}}, "bomb.pdf", tavrin::testing::make_pdf(spec), true);
  const auto result =
      client.send("POST", "/api/definition/custom-profiles", form.body, form.content_type);
  set_pdf_text_limits({});
  ASSERT_EQ(result.status, 201) << result.body;
  const OrderedJson extraction = result.json()["profile"]["extraction"];
  EXPECT_EQ(extraction["status"], "needs_extraction");
  EXPECT_EQ(extraction["message"],
            "Unable to extract PDF text: a stream of page 1 inflates past 65536 bytes.");
  EXPECT_EQ(result.json()["profile"]["overlay"]["field_overrides"], OrderedJson::object());
}

TEST_F(ProfileRoutes, UploadNamesThatLeaveTheFolderAreRefused) {
  const auto before = app.audit_count();
  const auto form = multipart({{"name", "Escape"}}, "..", "data", true);
  const auto result =
      client.send("POST", "/api/definition/custom-profiles", form.body, form.content_type);
  EXPECT_EQ(result.status, 400);
  EXPECT_TRUE(client.get("/api/definition/custom-profiles").json()["profiles"].empty());
  EXPECT_EQ(app.audit_count(), before);

  const auto broken = client.send("POST", "/api/definition/custom-profiles", "--nothing--",
                                  "multipart/form-data; boundary=abc");
  EXPECT_EQ(broken.status, 400);
}

TEST_F(ProfileRoutes, ReadAndDelete) {
  const std::string id = create("Lab Feed");
  const OrderedJson read = client.get(base(id)).json();
  EXPECT_EQ(read["profile"]["id"], id);
  EXPECT_EQ(read["catalog"]["version"], id);

  const auto missing = client.get(base("custom-none"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "Custom profile not found.");

  const auto deleted = client.send("DELETE", base(id));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json()["deleted"], id);
  EXPECT_EQ(deleted.json()["available_versions"].size(), 12u);
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_DELETED")[0]["details"],
            "Deleted custom HL7 profile " + id);
  // The cached catalog of the deleted id is gone with it.
  EXPECT_EQ(client.get("/api/definition/all?version=" + id).json()["version"], "2.5.1");

  const auto again = client.send("DELETE", base(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"], "Custom profile not found.");
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_DELETED").size(), 1u);
}

TEST_F(ProfileRoutes, FieldRuleUpsertReachesTheCatalogAtOnce) {
  const std::string id = create("Lab Feed");
  // Warm the cache so that a missing clearing would show.
  ASSERT_NE(client.get("/api/definition/all?version=" + id)
                .json()["segments"]["PID"]["fields"]["3"]["name"],
            "Custom MRN");

  const auto result =
      put_rule(id, "pid-3", OrderedJson{{"name", "Custom MRN"}, {"required", true}});
  ASSERT_EQ(result.status, 200) << result.body;
  const OrderedJson body = result.json();
  EXPECT_TRUE(body["profile"]["overlay"]["field_overrides"].contains("PID-3"));
  EXPECT_EQ(body["catalog"]["segments"]["PID"]["fields"]["3"]["name"], "Custom MRN");
  EXPECT_EQ(client.get("/api/definition/all?version=" + id)
                .json()["segments"]["PID"]["fields"]["3"]["name"],
            "Custom MRN");
  EXPECT_EQ(client.get("/api/definition/field/PID/3?version=" + id).json()["name"], "Custom MRN");
  // The audit names the path as the request carried it.
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_FIELD_UPDATED")[0]["details"],
            "Updated pid-3 for custom HL7 profile " + id);
}

TEST_F(ProfileRoutes, FieldRuleUpsertErrors) {
  const std::string id = create("Lab Feed");
  struct Case {
    std::string profile;
    std::string path;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {id, "PID-3.1", 400, "Field path must look like PID-3 or OBX-5."},
      {id, "PID/3", 400, "Field path must look like PID-3 or OBX-5."},
      {"custom-none", "PID-3", 404, "Custom profile not found."},
  };
  for (const auto& c : cases) {
    const auto result = put_rule(c.profile, c.path, OrderedJson{{"name", "x"}});
    EXPECT_EQ(result.status, c.status) << c.path;
    EXPECT_EQ(result.json()["error"], c.error) << c.path;
  }
  EXPECT_TRUE(app.audit_rows("CUSTOM_HL7_PROFILE_FIELD_UPDATED").empty());
}

TEST_F(ProfileRoutes, ProfileReviewGateAndApproval) {
  const std::string id = create("Lab Feed");
  const auto empty = client.send("PATCH", base(id) + "/review-status", R"({"status": "approved"})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json()["error"],
            "Profile must contain at least one field rule before it can be marked reviewed or "
            "approved.");

  ASSERT_EQ(put_rule(id, "PID-3", OrderedJson{{"name", "MRN"}}).status, 200);
  ASSERT_EQ(client
                .send("PATCH", base(id) + "/field-overrides/PID-3/review-status",
                      R"({"review_status": "draft"})")
                .status,
            200);
  const auto pending =
      client.send("PATCH", base(id) + "/review-status", R"({"review_status": "approved"})");
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(pending.json()["error"],
            "Every non-ignored field rule must be reviewed before the profile can be marked "
            "reviewed or approved.");
  EXPECT_TRUE(app.audit_rows("CUSTOM_HL7_PROFILE_REVIEW_STATUS_UPDATED").empty());

  const auto bad = client.send("PATCH", base(id) + "/review-status", R"({"status": "done"})");
  EXPECT_EQ(bad.status, 400);
  const auto missing =
      client.send("PATCH", base("custom-none") + "/review-status", R"({"status": "approved"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "Custom profile not found.");

  ASSERT_EQ(client
                .send("PATCH", base(id) + "/field-overrides/PID-3/review-status",
                      R"({"status": "approved"})")
                .status,
            200);
  // `review_status` wins over `status`.
  const auto approved = client.send("PATCH", base(id) + "/review-status",
                                    R"({"review_status": "approved", "status": "in_review"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json()["profile"]["review_status"], "approved");
  EXPECT_EQ(approved.json()["catalog"]["version"], id);
  const auto rows = app.audit_rows("CUSTOM_HL7_PROFILE_REVIEW_STATUS_UPDATED");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["details"], "Updated custom HL7 profile " + id + " review status to approved");
}

TEST_F(ProfileRoutes, FieldReviewRoutes) {
  const std::string id = create("Lab Feed");
  ASSERT_EQ(put_rule(id, "PID-3", OrderedJson{{"name", "MRN"}}).status, 200);
  ASSERT_EQ(put_rule(id, "PID-5", OrderedJson{{"name", "Name"}}).status, 200);

  const auto single = client.send("PATCH", base(id) + "/field-overrides/pid-3/review-status",
                                  R"({"status": "ignored"})");
  ASSERT_EQ(single.status, 200) << single.body;
  EXPECT_EQ(single.json()["profile"]["overlay"]["field_overrides"]["PID-3"]["review_status"],
            "ignored");
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_FIELD_REVIEW_UPDATED")[0]["details"],
            "Marked pid-3 for custom HL7 profile " + id + " as ignored");

  const auto bulk = client.send("PATCH", base(id) + "/field-overrides/review-status",
                                R"({"paths": ["PID-3", "pid-5", "PID-5"], "status": "approved"})");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.json()["updated_count"], 2);
  EXPECT_EQ(bulk.json()["catalog"]["version"], id);
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_FIELD_REVIEW_BULK_UPDATED")[0]["details"],
            "Marked 2 fields for custom HL7 profile " + id + " as approved");

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {base(id) + "/field-overrides/PID-7/review-status", R"({"status": "approved"})", 404,
       "Field rule not found."},
      {base("custom-none") + "/field-overrides/PID-3/review-status", R"({"status": "approved"})",
       404, "Custom profile not found."},
      {base(id) + "/field-overrides/PID-3/review-status", R"({"status": "done"})", 400,
       "Field review status must be draft, reviewed, approved, or ignored."},
      {base(id) + "/field-overrides/review-status", R"({"paths": [], "status": "approved"})", 400,
       "At least one existing field rule path is required."},
      {base(id) + "/field-overrides/review-status", R"({"status": "approved"})", 400,
       "At least one existing field rule path is required."},
      {base(id) + "/field-overrides/review-status", R"({"paths": ["PID-9"], "status": "approved"})",
       404, "Field rule not found."},
      {base("custom-none") + "/field-overrides/review-status",
       R"({"paths": ["PID-3"], "status": "approved"})", 404, "Custom profile not found."},
  };
  for (const auto& c : cases) {
    const auto result = client.send("PATCH", c.path, c.body);
    EXPECT_EQ(result.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(result.json()["error"], c.error) << c.path << " " << c.body;
  }
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_FIELD_REVIEW_UPDATED").size(), 1u);
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_FIELD_REVIEW_BULK_UPDATED").size(), 1u);

  // A field path without the review suffix names no route for PATCH.
  EXPECT_EQ(client.send("PATCH", base(id) + "/field-overrides/PID-3", "{}").status, 404);
}

TEST_F(ProfileRoutes, Reextract) {
  const std::string id = create("Lab Feed");
  const auto without_document = client.send("POST", base(id) + "/reextract");
  EXPECT_EQ(without_document.status, 400);
  EXPECT_EQ(without_document.json()["error"],
            "No source document is attached to this custom profile.");
  EXPECT_EQ(client.send("POST", base("custom-none") + "/reextract").status, 404);

  const auto form = multipart({{"name", "Spec Feed"}}, "spec.pdf", "%PDF-1.4\n%%EOF\n", true);
  const std::string spec_id =
      client.send("POST", "/api/definition/custom-profiles", form.body, form.content_type)
          .json()["profile"]["id"]
          .get<std::string>();
  const auto result = client.send("POST", base(spec_id) + "/reextract");
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.json()["catalog"]["version"], spec_id);
  const auto rows = app.audit_rows("CUSTOM_HL7_PROFILE_REEXTRACTED");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["details"], "Re-extracted custom HL7 profile " + spec_id);
}

TEST_F(ProfileRoutes, AnUnreadableIndexRefusesChangesAndKeepsTheFile) {
  create("Lab Feed");
  const auto index = std::filesystem::path(app.config().text("DATA_DIR")) / "custom_hl7_profiles" /
                     "profiles.json";
  { std::ofstream(index, std::ios::trunc) << "{ not json"; }
  const auto before = app.audit_count();

  const auto result = client.send("POST", "/api/definition/custom-profiles", R"({"name": "B"})");
  EXPECT_EQ(result.status, 503);
  EXPECT_NE(result.json()["error"].get<std::string>().find("cannot be read"), std::string::npos);
  EXPECT_EQ(client.send("DELETE", base("custom-lab-feed")).status, 503);
  EXPECT_EQ(app.audit_count(), before);
  std::ifstream in(index);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
}

}  // namespace
}  // namespace tavrin::hl7::testing
