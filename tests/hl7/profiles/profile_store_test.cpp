/*
 * Runs the profile store against real files in a temporary folder and checks the returned JSON,
 * the index profiles.json and the folders beside it. The usual path is to create a profile, with
 * or without a document, add field rules, review the fields, then review the profile; changing a
 * rule or a field's review takes the profile back to review. Many tests read the index before and
 * after refused calls, since a refusal must leave it byte for byte as it was. The last tests look
 * at the profile as a catalog version and at creation from several threads.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "hl7/profiles/stored_profiles.h"
#include "support/temp_dir.h"

namespace tavrin::hl7 {
namespace {

namespace fs = std::filesystem;
using platform::OrderedJson;

// Reads in binary mode, so comparisons are byte for byte. A missing file gives an empty string
// instead of an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_catalog_cache(); }
  void TearDown() override { clear_catalog_cache(); }
  DataDir dir() const { return data_dir_.path(); }
  fs::path root() const { return data_dir_.path() / "custom_hl7_profiles"; }
  fs::path index() const { return root() / "profiles.json"; }

  OrderedJson create(const std::string& name, const std::string& base = "2.5.1") {
    return create_profile(name, base, "", std::nullopt, dir());
  }
  // Like create, but with a document. The stream is local, so the store has to take the bytes
  // before create_profile returns.
  OrderedJson upload(const std::string& name, const std::string& file_name,
                     const std::string& bytes) {
    std::istringstream stream(bytes);
    return create_profile(name, "2.5.1", "from a file", UploadedDocument{&stream, file_name},
                          dir());
  }
  OrderedJson upsert(const std::string& id, const std::string& path, OrderedJson input) {
    return upsert_field_override(id, path, input, dir());
  }
  // Returns a copy, so a rule can still be compared after the profile it came from has been
  // replaced by a later result. Meant for a path that is known to exist.
  OrderedJson rule(const OrderedJson& profile, const std::string& path) {
    return profile["overlay"]["field_overrides"][path];
  }

  testing::TempDir data_dir_;
  testing::TempDir other_;  // the default data dir: must stay untouched
};

TEST_F(ProfileStoreTest, CreateGivesTheDocumentedRecordAndIds) {
  const OrderedJson first = create_profile("Lab Feed", "", "Partner lab", std::nullopt, dir());
  EXPECT_EQ(first["id"], "custom-lab-feed");
  EXPECT_EQ(first["name"], "Lab Feed");
  EXPECT_EQ(first["description"], "Partner lab");
  // The base version was passed as an empty string, which selects 2.5.1.
  EXPECT_EQ(first["base_version"], "2.5.1");
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["status"], "draft");
  EXPECT_EQ(first["review_status"], "needs_review");
  EXPECT_EQ(first["reference_mode"], "custom_overlay");
  EXPECT_EQ(first["source_detail"],
            "Custom overlay on HL7 v2.5.1 with 0 drafted field customizations.");
  EXPECT_EQ(first["documents"], OrderedJson::array());
  EXPECT_EQ(first["extraction"]["status"], "pending_review");
  // The overlay has its seven sections from the start, before any rule exists. The lifecycle
  // begins with the review summary alone; time stamps appear there with later transitions.
  EXPECT_EQ(first["overlay"].size(), 7u);
  EXPECT_EQ(first["lifecycle"].size(), 1u);
  EXPECT_EQ(first["lifecycle"]["review_summary"]["field_count"], 0);
  // Times are in whole seconds of UTC with a written offset, so two changes within one second can
  // carry the same stamp.
  EXPECT_TRUE(std::regex_match(first["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
  // The documents folder is made even for a profile created without a document.
  EXPECT_TRUE(fs::is_directory(root() / "custom-lab-feed" / "documents"));

  // These names all reduce to "lab-feed", so a number is added from 2 upwards.
  EXPECT_EQ(create("lab-feed")["id"], "custom-lab-feed-2");
  EXPECT_EQ(create("  LAB FEED!  ")["id"], "custom-lab-feed-3");
  // Nothing usable is left of this name, so the fallback "custom-profile" is put behind the usual
  // "custom-" prefix.
  EXPECT_EQ(create("!!!")["id"], "custom-custom-profile");
  // Letters outside ASCII act as separators like blanks and points: the leading one disappears,
  // and the others leave single hyphens in "n-code-2-5".
  EXPECT_EQ(create("Ünïcode 2.5")["id"], "custom-n-code-2-5");
  delete_profile("custom-lab-feed-2", dir());
  // The lowest free number is taken, not the highest plus one: 2 was released by the delete and is
  // used again although 3 exists.
  EXPECT_EQ(create("Lab Feed")["id"], "custom-lab-feed-2");
  EXPECT_EQ(create("Other", "9.9")["base_version"], "9.9") << "stored unchanged";

  // The store's own data directory was used, never the default one.
  EXPECT_FALSE(fs::exists(other_.path() / "custom_hl7_profiles"));
  // Listing is by lower-cased name.
  std::vector<std::string> names;
  for (const auto& p : list_profiles(dir())) names.push_back(p["name"]);
  EXPECT_EQ(names.front(), "  LAB FEED!  ") << "blanks sort first";
  // The listing compares characters by code, so a name that begins with a letter outside ASCII
  // comes after those that begin with ASCII.
  EXPECT_EQ(names.back(), "Ünïcode 2.5");
}

TEST_F(ProfileStoreTest, IndexIsSortedIndentedAsciiAndKeepsOrder) {
  create("Zeta Feed");
  create("Caf\u00e9 Feed");
  // Added in the order 3, 11, to tell sorted output from the order of insertion.
  upsert("custom-zeta-feed", "OBX-3", {{"name", "Obs"}});
  upsert("custom-zeta-feed", "OBX-11", {{"name", "Status"}});
  const std::string text = read_text(index());
  EXPECT_EQ(text.rfind("{\n  \"profiles\": [\n    {\n", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("Caf\\u00e9 Feed"), std::string::npos);
  EXPECT_LT(text.find("\"base_version\""), text.find("\"created_at\""));
  const OrderedJson doc = OrderedJson::parse(text);
  // Profiles stand in the index in order of creation, and an update replaces the entry in place.
  // Sorting by name happens only in the listing.
  EXPECT_EQ(doc["profiles"][0]["id"], "custom-zeta-feed") << "a changed profile keeps its place";
  std::vector<std::string> paths;
  for (const auto& [path, r] : doc["profiles"][0]["overlay"]["field_overrides"].items())
    paths.push_back(path);
  // Paths are sorted as text, not by field number: '1' is less than '3', so OBX-11 stands before
  // OBX-3.
  EXPECT_EQ(paths, (std::vector<std::string>{"OBX-11", "OBX-3"}));
}

TEST_F(ProfileStoreTest, UploadIsStoredUnderItsFinalNameInsideTheProfile) {
  // Both kinds of slash separate, and only what follows the last one is kept. The ".." in the
  // middle is dropped with the rest of the path instead of being followed.
  const OrderedJson p =
      upload("Spec", "C:\\partner\\specs/../Interface Spec.PDF", "%PDF-1.4 bytes");
  ASSERT_EQ(p["documents"].size(), 1u);
  const OrderedJson doc = p["documents"][0];
  EXPECT_EQ(doc["file_name"], "Interface Spec.PDF");
  // The type is taken from the extension without regard to case, here ".PDF".
  EXPECT_EQ(doc["mime_type"], "application/pdf");
  EXPECT_EQ(doc["size_bytes"], 14);
  const fs::path stored = root() / "custom-spec" / "documents" / "Interface Spec.PDF";
  EXPECT_EQ(doc["path"], stored.string());
  EXPECT_EQ(read_text(stored), "%PDF-1.4 bytes");
  // Drafted as a PDF: without text the extraction needs doing, with the reason.
  EXPECT_EQ(p["extraction"]["status"], "needs_extraction");
  EXPECT_EQ(p["extraction"]["source"], "manual_pdf_import");
  EXPECT_FALSE(p["extraction"]["message"].get<std::string>().empty());

  const OrderedJson word = upload("Word", "spec.docx", "PK");
  // An extension other than PDF gets the general type, and no text extraction is tried, so the
  // status stays pending_review.
  EXPECT_EQ(word["documents"][0]["mime_type"], "application/octet-stream");
  EXPECT_EQ(word["extraction"]["status"], "pending_review");
  EXPECT_EQ(
      word["extraction"]["message"],
      "PDF attached. Structured extraction/review workflow has not populated overlay rules yet.");
}

// Regular files of this process may grow to `bytes` for the scope (a write past it fails with
// EFBIG, as a full disk fails with ENOSPC), so a write refused half way needs no mount of its own.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process. It is ignored before the limit is lowered,
    // so that a write past the limit fails with an error the store can report.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit stays as saved, which lets the destructor
    // raise the soft one again without special rights.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the saved limit when it is destroyed, while the first object's scope is
  // still running.
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// Lists the names of one level, temporary files included. A missing folder and an empty one give
// the same answer, and the set makes the order of the directory irrelevant.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A create whose document or index write is refused leaves nothing behind: no folder, no part of
// the document, no temporary file, the index as it was; what stood there before stays.
TEST_F(ProfileStoreTest, ARefusedCreateLeavesNothingBehind) {
  {
    // Into a data folder that has no profiles yet: the profile root goes too.
    const ScopedFileSizeLimit limit(16);
    // Even an index with a single profile is longer than 16 bytes, so the creation cannot be
    // completed.
    EXPECT_THROW(create("First"), std::system_error);
    EXPECT_FALSE(fs::exists(root()));
  }
  // Outside the block above, so the size limit has been lifted again.
  create("Kept");
  const std::string index_before = read_text(index());
  const fs::path stale = root() / "custom-stale" / "documents" / "old.txt";
  // A folder without an entry in the index: the id custom-stale is still free, and a create by
  // that name will land in a folder it did not make.
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "left by an earlier run";

  const std::string megabyte(1 << 20, 'x');
  const std::string small_pdf = "%PDF-1.4 tiny";
  struct Case {
    const char* name;
    const std::string* document;  // none: a profile without a document
    rlim_t limit;
  };
  // A limit equal to the present index size lets the 13-byte PDF through but not the new index,
  // which is longer by one entry. The 64 KiB cases fail earlier, on the 1 MiB document.
  const Case cases[] = {
      {"Spec", &megabyte, 64 * 1024},             // the document does not fit
      {"Spec", &small_pdf, index_before.size()},  // the document fits, the index does not
      {"Json only", nullptr, index_before.size()},
      {"Stale", &megabyte, 64 * 1024},  // into a folder that stood there before
  };
  for (const Case& c : cases) {
    // Lives for one case only; the checks after the loop and the final upload run without it.
    const ScopedFileSizeLimit limit(c.limit);
    if (c.document) {
      EXPECT_THROW(upload(c.name, "spec.pdf", *c.document), std::system_error) << c.name;
    } else {
      EXPECT_THROW(create(c.name), std::system_error) << c.name;
    }
  }
  // The three new names leave no folder, while custom-stale stays because the failed create did
  // not make it.
  EXPECT_EQ(names_in(root()),
            (std::set<std::string>{"custom-kept", "custom-stale", "profiles.json"}));
  EXPECT_EQ(read_text(index()), index_before);
  // Inside the folder that was there before, only the new document's part is removed; the old file
  // is kept.
  EXPECT_EQ(names_in(stale.parent_path()), std::set<std::string>{"old.txt"});
  // With room again the same create is stored whole.
  const OrderedJson stored = upload("Spec", "spec.pdf", megabyte);
  EXPECT_EQ(stored["documents"][0]["size_bytes"], 1 << 20);
  // The folder is custom-spec without a number, so the two failed attempts did not use up the id.
  EXPECT_EQ(fs::file_size(root() / "custom-spec" / "documents" / "spec.pdf"), 1u << 20);
}

TEST_F(ProfileStoreTest, HostileUploadNames) {
  // Each name is cut to its last part by either slash. Three dots are kept, since unlike "." and
  // ".." they are an ordinary file name.
  const std::pair<const char*, const char*> reduced[] = {
      {"../../../etc/passwd", "passwd"},
      {"..\\..\\windows\\win.ini", "win.ini"},
      {"a/b\\c.pdf", "c.pdf"},
      {"...", "..."},
      {"name with spaces.pdf", "name with spaces.pdf"},
  };
  for (const auto& [given, kept] : reduced) {
    EXPECT_EQ(safe_upload_name(given), std::optional<std::string>(kept)) << given;
  }
  // A name is refused when its last part is empty, "." or "..", or when it contains a control
  // character. It is not repaired, so the caller learns that nothing was stored under another
  // name.
  const char* refused[] = {"",           ".",    "..",          "dir/",          "dir\\",
                           "a/..",       "x\\.", "bad\x01.pdf", "tab\there.pdf", "new\nline.pdf",
                           "del\x7f.pdf"};
  for (const char* name : refused) {
    EXPECT_EQ(safe_upload_name(name), std::nullopt) << name;
  }
  EXPECT_EQ(safe_upload_name(std::string(201, 'n')), std::nullopt);

  // The path in front is dropped instead of refused, so the upload succeeds, but the file lies
  // inside the profile's own folder.
  const OrderedJson p = upload("Escape", "../../outside.pdf", "x");
  EXPECT_TRUE(fs::exists(root() / "custom-escape" / "documents" / "outside.pdf"));
  EXPECT_FALSE(fs::exists(data_dir_.path() / "outside.pdf"));
  EXPECT_FALSE(fs::exists(root() / "outside.pdf"));

  // Through create_profile a refused name becomes ProfileInvalidInput. It has to come before any
  // folder is made, which the check after the loop confirms.
  for (const char* name : {"uploads/..", "evil\r.pdf", "folder/"}) {
    std::istringstream stream("x");
    EXPECT_THROW(create_profile("Refused", "2.5.1", "", UploadedDocument{&stream, name}, dir()),
                 ProfileInvalidInput)
        << name;
  }
  EXPECT_FALSE(fs::exists(root() / "custom-refused")) << "nothing created for a refused upload";
  EXPECT_EQ(list_profiles(dir()).size(), 1u);
}

TEST_F(ProfileStoreTest, DeleteRemovesOnlyItsOwnFolder) {
  upload("Keep", "keep.pdf", "k");
  upload("Drop", "drop.pdf", "d");
  // The id is trimmed before the lookup, and the removed profile is returned.
  const OrderedJson removed = delete_profile("  custom-drop ", dir());
  EXPECT_EQ(removed["id"], "custom-drop");
  EXPECT_FALSE(fs::exists(root() / "custom-drop"));
  EXPECT_TRUE(fs::exists(root() / "custom-keep" / "documents" / "keep.pdf"));
  EXPECT_THROW(delete_profile("custom-drop", dir()), ProfileNotFound);
  EXPECT_THROW(delete_profile("", dir()), ProfileNotFound);

  // A hand-edited entry whose id reaches outside the root removes nothing but its entry.
  fs::create_directories(data_dir_.path() / "precious");
  // A copy of the profile Keep under another id, so saving it adds a second entry. From the
  // profile root, "../precious" leads to the folder made above.
  OrderedJson rogue = list_profiles(dir())[0];
  rogue["id"] = "../precious";
  save_profile(rogue, dir());
  delete_profile("../precious", dir());
  EXPECT_TRUE(fs::exists(data_dir_.path() / "precious"));
  EXPECT_TRUE(fs::exists(root() / "custom-keep"));
}

TEST_F(ProfileStoreTest, UnreadableIndexIsNeverOverwritten) {
  create("Existing");
  // Three ways to be unreadable: JSON cut off in the middle, a list at the top level, and profiles
  // that is no list.
  const std::string broken[] = {"{\"profiles\": [ {\"id\": \"custom-existing\"", "[]",
                                "{\"profiles\": \"oops\"}"};
  for (const auto& content : broken) {
    std::ofstream(index(), std::ios::trunc) << content;
    // Calls that only read answer as if there were no profiles. Calls that write must throw
    // instead, because writing from that empty view would replace the stored profiles.
    EXPECT_TRUE(list_profiles(dir()).empty()) << content;
    EXPECT_EQ(get_profile("custom-existing", dir()), std::nullopt);
    EXPECT_TRUE(profile_version_options(dir()).empty());
    EXPECT_THROW(create("New"), ProfileIndexUnreadable) << content;
    EXPECT_THROW(save_profile({{"id", "custom-x"}, {"name", "x"}}, dir()), ProfileIndexUnreadable);
    EXPECT_THROW(delete_profile("custom-existing", dir()), ProfileIndexUnreadable);
    EXPECT_THROW(upsert("custom-existing", "PID-3", OrderedJson::object()), ProfileIndexUnreadable);
    EXPECT_EQ(read_text(index()), content) << "left as it was";
    // The refusal comes before the folder of the new profile is made, or leaves none behind.
    EXPECT_FALSE(fs::exists(root() / "custom-new"));
  }
  try {
    create("New");
    FAIL();
  } catch (const ProfileIndexUnreadable& error) {
    EXPECT_NE(std::string(error.what()).find("cannot be read"), std::string::npos);
  }
  // A missing index is simply empty.
  fs::remove(index());
  EXPECT_EQ(create("New")["id"], "custom-new");
}

TEST_F(ProfileStoreTest, RuleUpsertNormalisesAndReplacesWhole) {
  const std::string id = create("Rules")["id"];
  // The path is trimmed and put in capitals. The input uses its own key names, which are stored as
  // others: description as desc, datatype as type, usage as custom_usage.
  OrderedJson p = upsert(id, " pid-3 ",
                         {{"description", "MRN list"},
                          {"datatype", "CX"},
                          {"required", "Required"},
                          {"allowed_values", "I, O\nE,,"},
                          {"max_length", " 20 "},
                          {"usage", "always sent"},
                          {"notes", ""}});
  OrderedJson r = rule(p, "PID-3");
  // No name was given, so one is made from the path.
  EXPECT_EQ(r["name"], "PID-3 custom field");
  EXPECT_EQ(r["desc"], "MRN list");
  EXPECT_EQ(r["type"], "CX");
  EXPECT_EQ(r["required"], true);
  // Commas and line breaks both separate, and empty parts are dropped. The codes stay in the order
  // given: "I, O\nE,," becomes I, O, E.
  EXPECT_EQ(r["allowed_values"].dump(), R"(["I","O","E"])");
  // The length is stored under two keys with the same value, so both have to change together.
  EXPECT_EQ(r["maxlen"], 20);
  EXPECT_EQ(r["max_length"], 20);
  EXPECT_EQ(r["custom_usage"], "always sent");
  // An empty note is left out rather than stored as an empty string.
  EXPECT_FALSE(r.contains("custom_notes"));
  EXPECT_FALSE(r.contains("source"));
  // A rule written by hand counts as reviewed at once; it needs no separate field review before
  // the profile can be reviewed.
  EXPECT_EQ(r["review_status"], "reviewed");
  EXPECT_TRUE(r.contains("reviewed_at"));
  EXPECT_EQ(p["overlay"]["segments"]["PID"]["fields"]["3"], r) << "held twice";
  EXPECT_EQ(p["overlay"]["segments"]["PID"]["description"], "");
  // The validation rules are derived from the field rule, one for each property it sets: required,
  // allowed values, then length. The first two are errors, while a value that is too long is a
  // warning.
  EXPECT_EQ(
      p["overlay"]["validation_rules"].dump(),
      R"([{"id":"PID-3:required","message":"PID-3 (PID-3 custom field) is required by this profile.","path":"PID-3","severity":"error","type":"required_field"},{"id":"PID-3:allowed_values","message":"PID-3 must use an allowed profile value.","path":"PID-3","severity":"error","type":"allowed_values","values":["I","O","E"]},{"id":"PID-3:max_length","max_length":20,"message":"PID-3 exceeds max length 20.","path":"PID-3","severity":"warning","type":"max_length"}])");
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(p["review_status"], "in_review");
  EXPECT_EQ(p["lifecycle"]["approval_invalidated_reason"], "PID-3 field rule changed.");
  EXPECT_EQ(p["source_detail"], "Custom overlay on HL7 v2.5.1 with 1 field customization.");

  // A second upsert replaces the rule whole.
  p = upsert(id, "PID-3", {{"name", "MRN"}});
  r = rule(p, "PID-3");
  EXPECT_FALSE(r.contains("desc"));
  EXPECT_FALSE(r.contains("allowed_values"));
  // Nothing of the first input survives: the type falls back to ST and required to false. With no
  // property left to check, the derived validation rules disappear too.
  EXPECT_EQ(r["type"], "ST");
  EXPECT_EQ(r["required"], false);
  EXPECT_TRUE(p["overlay"]["validation_rules"].empty());

  // Rules are kept for whole fields, so a path with a component is refused, and so is a segment
  // name of four letters.
  EXPECT_THROW(upsert(id, "PID-3.1", OrderedJson::object()), ProfileInvalidInput);
  EXPECT_THROW(upsert(id, "PIDX-3", OrderedJson::object()), ProfileInvalidInput);
  EXPECT_THROW(upsert("custom-nothing", "PID-3", OrderedJson::object()), ProfileNotFound);
}

TEST_F(ProfileStoreTest, RuleInputNormalisers) {
  // Text is trimmed and compared without regard to case. A word that is not recognised, such as
  // "maybe", counts as false instead of being refused.
  const std::pair<OrderedJson, bool> flags[] = {
      {"Required", true}, {" YES ", true},  {"on", true},    {"1", true}, {true, true},
      {1, true},          {"no", false},    {"0", false},    {"", false}, {false, false},
      {0, false},         {nullptr, false}, {"maybe", false}};
  for (const auto& [value, expected] : flags) EXPECT_EQ(rule_flag(value), expected) << value.dump();
  // A value that is not a positive whole number means no limit and raises no error. Digits in text
  // are accepted with blanks around them.
  const std::pair<OrderedJson, std::optional<int64_t>> limits[] = {{"0", std::nullopt},
                                                                   {-5, std::nullopt},
                                                                   {12.5, std::nullopt},
                                                                   {"twelve", std::nullopt},
                                                                   {"", std::nullopt},
                                                                   {nullptr, std::nullopt},
                                                                   {12, 12},
                                                                   {" 7 ", 7}};
  for (const auto& [value, expected] : limits) {
    EXPECT_EQ(normalize_length_limit(value), expected) << value.dump();
  }
  // Elements of an array are trimmed, empty ones dropped and numbers turned into text. A bare
  // number is no list and gives no values.
  EXPECT_EQ(normalize_allowed_values(OrderedJson::array({" A ", "", 3, "B"})),
            (std::vector<std::string>{"A", "3", "B"}));
  EXPECT_TRUE(normalize_allowed_values(OrderedJson(5)).empty());
}

TEST_F(ProfileStoreTest, FieldReviewTransitions) {
  const std::string id = create("Review")["id"];
  upsert(id, "PID-3", {{"name", "MRN"}});
  // Path and status are both normalised: "pid-3" and " Approved " are taken as PID-3 and approved.
  OrderedJson p = update_field_review_status(id, "pid-3", " Approved ", dir());
  OrderedJson r = rule(p, "PID-3");
  EXPECT_EQ(r["review_status"], "approved");
  EXPECT_TRUE(r.contains("reviewed_at") && r.contains("approved_at"));
  EXPECT_EQ(p["overlay"]["segments"]["PID"]["fields"]["3"], r);
  // Approving a field still counts as a change to the profile and is recorded as a reason for
  // withdrawing its approval.
  EXPECT_EQ(p["lifecycle"]["approval_invalidated_reason"], "PID-3 field review status changed.");

  p = update_field_review_status(id, "PID-3", "ignored", dir());
  r = rule(p, "PID-3");
  EXPECT_EQ(r["review_status"], "ignored");
  // Each status keeps only the stamps that belong to it: ignoring a field removes both the review
  // and the approval time, and reviewing it again removes ignored_at.
  EXPECT_FALSE(r.contains("reviewed_at") || r.contains("approved_at"));
  EXPECT_TRUE(r.contains("ignored_at"));

  p = update_field_review_status(id, "PID-3", "reviewed", dir());
  r = rule(p, "PID-3");
  EXPECT_EQ(r["review_status"], "reviewed");
  EXPECT_FALSE(r.contains("ignored_at") || r.contains("approved_at"));

  p = update_field_review_status(id, "PID-3", "draft", dir());
  r = rule(p, "PID-3");
  // "draft" is not stored as a value. The status and its stamps are removed, and the rule without
  // them is counted as pending.
  EXPECT_FALSE(r.contains("review_status") || r.contains("reviewed_at"));
  EXPECT_EQ(p["lifecycle"]["review_summary"]["field_pending_review_count"], 1);

  const std::string before = read_text(index());
  EXPECT_THROW(update_field_review_status(id, "PID-3", "done", dir()), ProfileInvalidInput);
  // PID-9 is well formed but has no rule, so it is not found; "PID" lacks a field number and is
  // invalid input.
  EXPECT_THROW(update_field_review_status(id, "PID-9", "approved", dir()), ProfileNotFound);
  EXPECT_THROW(update_field_review_status(id, "PID", "approved", dir()), ProfileInvalidInput);
  EXPECT_THROW(update_field_review_status("custom-none", "PID-3", "approved", dir()),
               ProfileNotFound);
  EXPECT_EQ(read_text(index()), before) << "refused requests change nothing";
}

TEST_F(ProfileStoreTest, BulkFieldReview) {
  const std::string id = create("Bulk")["id"];
  upsert(id, "PID-3", {{"name", "a"}});
  upsert(id, "PID-5", {{"name", "b"}});
  upsert(id, "PV1-2", {{"name", "c"}});
  const std::string before = read_text(index());
  // One wrong path refuses the whole list, even with a good path before it. The index compared
  // below shows that PID-3 was not approved on the way.
  EXPECT_THROW(bulk_update_field_review_status(id, {"PID-3", "PID-9"}, "approved", dir()),
               ProfileNotFound);
  EXPECT_THROW(bulk_update_field_review_status(id, {"PID-3", "bad"}, "approved", dir()),
               ProfileInvalidInput);
  EXPECT_THROW(bulk_update_field_review_status(id, {}, "approved", dir()), ProfileInvalidInput);
  EXPECT_THROW(bulk_update_field_review_status(id, {"PID-3"}, "nope", dir()), ProfileInvalidInput);
  EXPECT_EQ(read_text(index()), before);

  const BulkReviewResult result =
      bulk_update_field_review_status(id, {"PID-3", "pid-3", "PID-5"}, "approved", dir());
  // "PID-3" and "pid-3" name the same field, so three paths make two updates. PV1-2 was not named
  // and keeps the status its upsert gave it.
  EXPECT_EQ(result.updated_count, 2);
  EXPECT_EQ(rule(result.profile, "PID-3")["review_status"], "approved");
  EXPECT_EQ(rule(result.profile, "PV1-2")["review_status"], "reviewed");
  EXPECT_EQ(result.profile["lifecycle"]["approval_invalidated_reason"],
            "2 field review statuses changed.");
  EXPECT_EQ(result.profile["lifecycle"]["review_summary"]["field_approved_count"], 2);
}

TEST_F(ProfileStoreTest, ProfileReviewGatesAndTransitions) {
  const std::string id = create("Gate")["id"];
  const std::string gate1 =
      "Profile must contain at least one field rule before it can be marked reviewed or approved.";
  const std::string gate2 =
      "Every non-ignored field rule must be reviewed before the profile can be marked reviewed or "
      "approved.";
  // Returns the text of the refusal, so the tests can tell which gate closed. "accepted" is
  // returned when nothing was thrown.
  auto refused_with = [&](const std::string& profile_id, const std::string& status) {
    try {
      update_profile_review_status(profile_id, status, dir());
    } catch (const ProfileInvalidInput& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused_with(id, "approved"), gate1);
  upsert(id, "PID-3", {{"name", "MRN"}});
  // The upsert has marked the rule as reviewed, so it is set back to draft; otherwise the second
  // gate would be open already.
  update_field_review_status(id, "PID-3", "draft", dir());
  EXPECT_EQ(refused_with(id, "reviewed"), gate2);
  EXPECT_EQ(refused_with(id, "approve"),
            "Review status must be needs_review, in_review, reviewed, or approved.");
  update_field_review_status(id, "PID-3", "ignored", dir());

  // Every rule ignored: none pending, so it may be approved.
  OrderedJson p = update_profile_review_status(id, "APPROVED", dir());
  EXPECT_EQ(p["status"], "active");
  EXPECT_EQ(p["review_status"], "approved");
  EXPECT_TRUE(p["lifecycle"].contains("approved_at"));
  EXPECT_FALSE(p["lifecycle"].contains("approval_invalidated_at"));
  EXPECT_TRUE(profile_is_approved(get_profile(id, dir())));

  // Approving again refreshes approved_at; reviewed_at stays.
  p["lifecycle"]["approved_at"] = "2000-01-01T00:00:00+00:00";
  p["lifecycle"]["reviewed_at"] = "2000-01-01T00:00:00+00:00";
  save_profile(p, dir());
  p = update_profile_review_status(id, "approved", dir());
  EXPECT_NE(p["lifecycle"]["approved_at"], "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(p["lifecycle"]["reviewed_at"], "2000-01-01T00:00:00+00:00");

  const std::string approved_at = p["lifecycle"]["approved_at"];
  p = update_profile_review_status(id, "reviewed", dir());
  // Going from approved to reviewed keeps the time of the approval. Whether a profile is approved
  // therefore has to be read from its status, not from the presence of approved_at.
  EXPECT_EQ(p["lifecycle"]["approved_at"], approved_at);
  EXPECT_FALSE(profile_is_approved(p));

  // The hyphen is accepted for the underscore. Each step back removes one more stamp: in_review
  // drops approved_at, and needs_review drops reviewed_at as well.
  p = update_profile_review_status(id, "in-review", dir());
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(p["review_status"], "in_review");
  EXPECT_FALSE(p["lifecycle"].contains("approved_at"));
  EXPECT_TRUE(p["lifecycle"].contains("reviewed_at"));
  p = update_profile_review_status(id, "needs_review", dir());
  EXPECT_FALSE(p["lifecycle"].contains("reviewed_at"));

  // A rule change withdraws an approval.
  update_profile_review_status(id, "approved", dir());
  p = upsert(id, "PID-5", {{"name", "Name"}});
  EXPECT_EQ(p["review_status"], "in_review");
  EXPECT_FALSE(p["lifecycle"].contains("approved_at"));
  EXPECT_FALSE(profile_is_approved(p));
  EXPECT_THROW(update_profile_review_status("custom-none", "approved", dir()), ProfileNotFound);
}

TEST_F(ProfileStoreTest, AttachedDocumentMustBeExtractedBeforeApproval) {
  const std::string gate3 =
      "Attached source documents must be extracted before the profile can be marked reviewed or "
      "approved.";
  const std::string id = upload("Word Spec", "spec.docx", "PK")["id"];
  upsert(id, "PID-3", {{"name", "MRN"}});
  // The second round comes after a re-extraction, to show that running it on a document it cannot
  // draft from does not open the gate.
  for (int round = 0; round < 2; ++round) {
    try {
      update_profile_review_status(id, "approved", dir());
      // ADD_FAILURE records the failure and goes on, so the second round is still run.
      ADD_FAILURE() << "approved";
    } catch (const ProfileInvalidInput& e) {
      EXPECT_EQ(e.what(), gate3);
    }
    reextract_profile(id, dir());
  }
  // A stored index may mark a document as reviewed by hand.
  OrderedJson p = *get_profile(id, dir());
  p["extraction"]["status"] = "manual_reviewed";
  save_profile(p, dir());
  EXPECT_EQ(update_profile_review_status(id, "reviewed", dir())["status"], "active");
}

TEST_F(ProfileStoreTest, ReextractionKeepsHandWrittenRulesOnly) {
  const std::string id = upload("Re", "spec.txt", "text")["id"];
  upsert(id, "PID-3", {{"name", "Hand"}});
  update_field_review_status(id, "PID-3", "approved", dir());
  // A drafted rule, edited by hand, keeps its origin.
  OrderedJson p = *get_profile(id, dir());
  // A text file yields no drafted rules, so one is planted with the source mark that drafting
  // sets.
  OrderedJson drafted = {
      {"name", "Drafted"}, {"source", "pdf_auto_extract"}, {"source_field", "PV1-2.1"}};
  p["overlay"]["field_overrides"]["PV1-2"] = drafted;
  // The planted rule needs its second copy under the segment too, because the store holds each
  // rule in both places.
  p["overlay"]["segments"]["PV1"] = {
      {"name", "PV1"}, {"description", ""}, {"required", false}, {"fields", {{"2", drafted}}}};
  save_profile(p, dir());
  p = upsert(id, "PV1-2", {{"name", "Edited"}});
  // An upsert replaces the rule whole except for where it came from: source and source_field are
  // carried over.
  EXPECT_EQ(rule(p, "PV1-2")["source"], "pdf_auto_extract");
  EXPECT_EQ(rule(p, "PV1-2")["source_field"], "PV1-2.1");
  EXPECT_EQ(p["lifecycle"]["review_summary"]["pdf_drafted_field_count"], 1);

  p = reextract_profile(id, dir());
  EXPECT_EQ(rule(p, "PID-3")["review_status"], "approved");
  // Re-extraction goes by the source mark, so the drafted rule is dropped even though it was
  // edited by hand. PID-3 has no mark and stays, with its approval.
  EXPECT_FALSE(p["overlay"]["field_overrides"].contains("PV1-2"));
  EXPECT_EQ(p["overlay"]["segments"]["PID"]["fields"]["3"]["name"], "Hand");
  EXPECT_EQ(p["lifecycle"]["approval_invalidated_reason"], "Source document was re-extracted.");
  EXPECT_EQ(p["source_detail"], "Custom overlay on HL7 v2.5.1 with 1 field customization.");
  EXPECT_EQ(p["extraction"]["status"], "pending_review");

  const std::string bare = create("Bare")["id"];
  // Without a document there is nothing to extract from, which is invalid input rather than an
  // empty result.
  EXPECT_THROW(reextract_profile(bare, dir()), ProfileInvalidInput);
  EXPECT_THROW(reextract_profile("custom-none", dir()), ProfileNotFound);
}

TEST_F(ProfileStoreTest, VersionOptionsAndCatalogOfAProfile) {
  const std::string id = create("Partner ADT", "2.3")["id"];
  OrderedJson hidden = create("Hidden");
  hidden["enabled"] = false;
  save_profile(hidden, dir());
  const StoredProfiles source(data_dir_.path());  // the catalog reads the profiles it is given

  const auto options = profile_version_options(dir());
  // The disabled profile is still stored but is not offered as a version.
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(
      options[0].to_json().dump(),
      "{\"id\":\"custom-partner-adt\",\"release\":\"Partner ADT\",\"status\":\"Custom Overlay "
      "\u00b7 Needs Review\",\"base_version\":\"2.3\",\"custom\":true,\"review_status\":"
      "\"needs_review\",\"profile_status\":\"draft\"}");
  const auto versions = available_versions(&source);
  // The profile is added after the other twelve versions, so it is found at index 12.
  ASSERT_EQ(versions.size(), 13u);
  EXPECT_EQ(versions[12].id, id);

  // PID-5 overrides a field of the base version, while ZPI is a segment that only the overlay
  // brings, which covers both ways of merging.
  upsert(id, "PID-5", {{"name", "Partner Name"}, {"max_length", 30}, {"required", true}});
  upsert(id, "ZPI-1", {{"name", "Partner Code"}});
  EXPECT_EQ(normalize_version(" " + id + " ", &source), id);
  const CatalogPtr c = get_catalog(id, &source);
  EXPECT_EQ(c->version, id);
  EXPECT_EQ(c->base_version, "2.3");
  EXPECT_EQ(c->spec_source, "custom_overlay");
  EXPECT_EQ(c->reference_mode, "custom_overlay");
  EXPECT_EQ(c->spec_documents, (std::vector<std::string>{"Hl7V231.pdf"}))
      << "without documents of its own, the base version's";
  ASSERT_TRUE(c->custom_profile.has_value());
  EXPECT_EQ(c->custom_profile->review_status, "in_review");
  EXPECT_EQ(c->field("PID", 5)->maxlen, 30);
  EXPECT_TRUE(c->field("PID", 5)->required);
  // A field without a rule of its own keeps the value of the base version.
  EXPECT_EQ(c->field("PID", 7)->maxlen, 26) << "the 2.3.1 tables under the overlay";
  EXPECT_EQ(c->segment("PID")->name, "Patient Identification");
  EXPECT_EQ(c->field("ZPI", 1)->name, "Partner Code");
  EXPECT_EQ(c->message_structures.size(), get_catalog("2.3")->message_structures.size())
      << "the base version's structures, the common ones when it has none of its own";
  EXPECT_EQ(
      c->to_json()["custom_profile"].dump(),
      R"({"id":"custom-partner-adt","name":"Partner ADT","status":"draft","review_status":"in_review"})");
  EXPECT_EQ(c->to_json()["base_version"], "2.3");

  delete_profile(id, dir());
  // The profile was asked for before and may still be cached, so the cache is emptied to force a
  // new lookup. The unknown id then falls back to 2.5.1, not to the 2.3 the profile was based on.
  clear_catalog_cache();
  EXPECT_EQ(get_catalog(id, &source)->version, "2.5.1");
  EXPECT_EQ(normalize_version(id, &source), "2.5.1");
}

TEST_F(ProfileStoreTest, ConcurrentCreationsGetDistinctIds) {
  std::vector<std::thread> threads;
  // Six threads ask for the same name at once, so finding a free id and storing the profile must
  // happen as one step. An exception in a thread would end the whole test program, not just this
  // test.
  for (int i = 0; i < 6; ++i) threads.emplace_back([this] { create("Same Name"); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& p : list_profiles(dir())) ids.insert(p["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 6u);
  // The first id has no number and the others run from 2, so six creations end at 6 and no number
  // was skipped.
  EXPECT_TRUE(ids.count("custom-same-name-6"));
}

}  // namespace
}  // namespace tavrin::hl7
