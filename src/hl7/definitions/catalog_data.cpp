/*
 * Holds fixed HL7 tables and answers three lookups from them: the reference documents of a
 * version, the segments required per message type, and the label of a message family. Builders in
 * the unnamed namespace write the tables out, with small helpers expanding runs of numbers or
 * letters into full names. Each public function keeps its table in a function-local static, so it
 * is built on the first call, even when several threads arrive at once, and is not changed
 * afterwards. The calls need no set order, and the pointers and references returned stay usable
 * until the program shuts down.
 */
#include "hl7/definitions/catalog_data.h"

#include <map>
#include <utility>

namespace tavrin::hl7::catalog_data {

namespace {

// Both ends count, and a `from` above `to` gives an empty list. `width` is a minimum: with the
// default of 2, 3 becomes "03" and 15 stays "15", while a longer number is never cut.
std::vector<std::string> numbered(const std::string& prefix, int from, int to,
                                  const std::string& suffix, int width = 2) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    std::string n = std::to_string(i);
    while (static_cast<int>(n.size()) < width) n = "0" + n;
    out.push_back(prefix + n + suffix);
  }
  return out;
}

// Both letters are included, so 'A' to 'E' gives five names. The loop steps through character
// codes, which suits runs within one case of the alphabet.
std::vector<std::string> lettered(const std::string& prefix, char from, char to,
                                  const std::string& suffix) {
  std::vector<std::string> out;
  for (char c = from; c <= to; ++c) out.push_back(prefix + std::string(1, c) + suffix);
  return out;
}

// `more` must be a different vector from `to`, because inserting a vector's own range into itself
// is undefined.
void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// For a version that has its own document package; `nearest_detail` words the case where another
// version's package stands in.
std::string legacy_detail(const std::string& version) {
  return "Uses the legacy definition catalog for selectable segments/fields and the uploaded HL7 "
         "v" +
         version + " PDF package for documentation reference.";
}

// `version` is the one selected and `nearest` the one whose files are listed, so swapping the
// arguments would still compile but reverse the statement: ("2.3", "2.3.1") says that 2.3 borrows
// from 2.3.1.
std::string nearest_detail(const std::string& version, const std::string& nearest) {
  return "No dedicated v" + version + " package was uploaded, so v" + version +
         " selections use the legacy catalog and the uploaded v" + nearest +
         " standard package as the nearest bundled reference.";
}

// Builds the lists for 2.6 and 2.7, which share their chapter names apart from the prefix. With
// `v27` set, two files are added: CH04A directly after CH04, and CH17 at the end. That makes 23
// names for 2.6 and 25 for 2.7.
std::vector<std::string> chapters_26(const std::string& prefix, bool v27) {
  std::vector<std::string> out = lettered(prefix + "Appendix_", 'A', 'E', ".pdf");
  const char* names[] = {"CH01_Intro",           "CH02_Control",        "CH02A_DataTypes",
                         "CH02B_Conformance",    "CH03_PatientAdmin",   "CH04_Orders",
                         "CH05_Queries",         "CH06_FinancialMngmt", "CH07_Observations",
                         "CH08_MasterFiles",     "CH09_MedRecords",     "CH10_Scheduling",
                         "CH11_PatientReferral", "CH12_PatientCare",    "CH13_ClinicalLabAuto",
                         "CH14_AppMngmt",        "CH15_PersMngmt",      "CH16_eClaims"};
  for (const char* name : names) {
    out.push_back(prefix + name + ".pdf");
    // The conversion to std::string makes this a comparison of text; two plain character pointers
    // would be compared by address.
    if (v27 && std::string(name) == "CH04_Orders") out.push_back(prefix + "CH04A_Orders.pdf");
  }
  if (v27) out.push_back(prefix + "CH17_MaterialsMngmt.pdf");
  return out;
}

// Fills one entry for each of the twelve supported versions: the file names, a mode text and a
// sentence of detail. The mode and the detail have to agree, since "nearest" versions list files
// of another version. The transparent comparator std::less<> lets `reference_docs` search with a
// string_view without building a string.
std::map<std::string, ReferenceDocs, std::less<>> build_docs() {
  std::map<std::string, ReferenceDocs, std::less<>> docs;
  const std::string with_docs = "legacy_catalog_with_uploaded_docs";
  const std::string nearest = "legacy_catalog_with_nearest_uploaded_docs";

  // Width 1 turns the padding off, giving HL7CHP1.pdf to HL7CHP8.pdf; with the default these would
  // read HL7CHP01.pdf. With the appendices, the index and the contents file the list has 15 names.
  std::vector<std::string> v22 = numbered("HL7CHP", 1, 8, ".pdf", 1);
  append(v22, lettered("HL7APP", 'A', 'E', ".pdf"));
  v22.push_back("HL7INDX.pdf");
  v22.push_back("HL7TOC1.pdf");
  docs["2.2"] = {
      v22, with_docs,
      "Uses the bundled legacy definition catalog for selectable segments/fields and the "
      "uploaded HL7 v2.2 PDF package for documentation reference."};
  // 2.3 borrows the main document of 2.3.1, hence the "nearest" mode; the cover file is listed
  // under 2.3.1 only.
  docs["2.3"] = {{"Hl7V231.pdf"}, nearest, nearest_detail("2.3", "2.3.1")};
  docs["2.3.1"] = {{"Hl7V231.pdf", "cover 8.5 x 11.pdf"}, with_docs, legacy_detail("2.3.1")};

  // These names end in an upper-case ".PDF", unlike the lists of the other versions.
  std::vector<std::string> v24 = lettered("Appendix", 'A', 'D', ".PDF");
  append(v24, numbered("CH", 1, 15, ".PDF"));
  docs["2.4"] = {v24, with_docs, legacy_detail("2.4")};

  // These are 2.5.1 files, as the prefix shows. The list is kept apart from the one for 2.5.1
  // below and differs from it only in naming appendix A alone instead of A to E, so a renamed
  // chapter has to be changed in both.
  std::vector<std::string> v25 = {"V251_Appendix_A.pdf", "V251_CH01.pdf", "V251_CH02.pdf",
                                  "V251_CH02A.pdf"};
  // Numbering starts at 3 because CH02A, which sits between chapters 2 and 3, does not fit a plain
  // number run and is written out above.
  append(v25, numbered("V251_CH", 3, 15, ".pdf"));
  docs["2.5"] = {v25, nearest, nearest_detail("2.5", "2.5.1")};

  std::vector<std::string> v251 = lettered("V251_Appendix_", 'A', 'E', ".pdf");
  append(v251, {"V251_CH01.pdf", "V251_CH02.pdf", "V251_CH02A.pdf"});
  append(v251, numbered("V251_CH", 3, 15, ".pdf"));
  docs["2.5.1"] = {v251, with_docs, legacy_detail("2.5.1")};

  docs["2.6"] = {chapters_26("V26_", false), with_docs, legacy_detail("2.6")};
  docs["2.7"] = {chapters_26("V27_", true), with_docs, legacy_detail("2.7")};
  // These four versions have an empty file list but still have an entry, so a caller gets a record
  // with no files rather than the null pointer that means an unknown version.
  for (const char* v : {"2.7.1", "2.8", "2.8.1", "2.8.2"}) {
    docs[v] = {{},
               "official_extracted_pdf",
               std::string("Uses the extracted official HL7 v") + v +
                   " PDF catalog for selectable segments/message types, merged on top of the "
                   "legacy field metadata."};
  }
  return docs;
}

// Adds one row per event from `from` to `to`, both included, all with the same segments. The event
// number is padded to two digits, so "ADT", 'A', 1 gives "ADT^A01". Rows are appended without a
// check for duplicates, so ranges and single entries must not overlap.
void add_range(std::vector<StructureRow>& rows, const std::string& family, char letter, int from,
               int to, const std::vector<std::string>& segments) {
  for (int i = from; i <= to; ++i) {
    std::string n = std::to_string(i);
    if (n.size() < 2) n = "0" + n;
    rows.push_back({family + "^" + letter + n, segments});
  }
}

// For types that share a segment list but do not form a run of event numbers, or belong to
// different families. Each type is given in full, such as "ACK^O01", and goes in unchecked.
void add(std::vector<StructureRow>& rows, std::initializer_list<const char*> types,
         const std::vector<std::string>& segments) {
  for (const char* type : types) rows.push_back({type, segments});
}

// The segments a message must hold: those with a minimum of one outside any optional group of
// the standard's message structure, in every version that defines the type (this one table
// serves them all). The patient and visit of an order, a result or a schedule sit in optional
// groups, so PID, PV1 and OBX are not required there.
std::vector<StructureRow> build_structures() {
  std::vector<StructureRow> rows;
  add(rows, {"ACK", "ACK^O01", "ACK^R01"}, {"MSH", "MSA"});
  const std::vector<std::string> adt = {"MSH", "EVN", "PID", "PV1"};
  add_range(rows, "ADT", 'A', 1, 16, adt);
  // A bed status update names a location (NPU), not a patient.
  add(rows, {"ADT^A20"}, {"MSH", "EVN", "NPU"});
  // The ADT ranges stop around the events with another segment list: A20 stands alone above, A17
  // and A18 follow below, and A19 appears only as QRY^A19.
  add_range(rows, "ADT", 'A', 21, 23, adt);
  add(rows, {"ADT^A38"}, adt);
  // A swap carries two patients and their visits, a merge names MRG optional before 2.4, and a
  // link holds two PIDs without a visit or a merge.
  add(rows, {"ADT^A17", "ADT^A18"}, adt);
  add(rows, {"ADT^A24"}, {"MSH", "EVN", "PID"});
  add(rows, {"AEQ^E01"}, {"MSH", "EQU", "EQP"});
  add(rows, {"SSU^U03"}, {"MSH", "EQU", "SAC"});
  add(rows, {"SSU^U04", "SSU^U05"}, {"MSH", "EQU", "EQP"});
  add(rows, {"ARQ^E01"}, {"MSH", "ARQ", "APR"});
  add_range(rows, "SRM", 'S', 1, 7, {"MSH", "ARQ", "RGS"});
  // The visit of a financial transaction is optional.
  add(rows, {"DFT^P03", "DFT^P11", "DFT^P12", "DFT^P13"}, {"MSH", "EVN", "PID", "FT1"});
  add(rows, {"EHC^E01"}, {"MSH", "IVC", "PSS", "PSG", "PSL"});
  add(rows, {"EHC^E10"}, {"MSH", "MSA", "IPR", "PYE", "IN1", "IVC", "PSS", "PSG", "PSL"});
  add(rows, {"EHC^E11"}, {"MSH", "PID", "PSH"});
  add(rows, {"EHC^E02"}, {"MSH", "IVC", "PYE"});
  // The events "with content" (the even ones) carry the document in OBX.
  const std::vector<std::string> mdm = {"MSH", "EVN", "PID", "PV1", "TXA"};
  const std::vector<std::string> mdm_content = {"MSH", "EVN", "PID", "PV1", "TXA", "OBX"};
  // Each pass adds a range of a single event, so the segment list can alternate: T01 gets `mdm`,
  // T02 gets `mdm_content` with OBX, and so on up to T06.
  for (int event = 1; event <= 6; ++event)
    add_range(rows, "MDM", 'T', event, event, event % 2 == 0 ? mdm_content : mdm);
  add(rows, {"MFN^M01"}, {"MSH", "MFI", "MFE"});
  add(rows, {"MFN^M02"}, {"MSH", "MFI", "MFE", "STF"});
  add(rows, {"MFN^M04"}, {"MSH", "MFI", "MFE", "CDM"});
  add(rows, {"MFN^M06", "MFN^M07"}, {"MSH", "MFI", "MFE", "CM0"});
  add(rows, {"MFN^M08"}, {"MSH", "MFI", "MFE"});
  add(rows, {"OMG^O01", "OML^O01"}, {"MSH", "PID", "ORC", "OBR"});
  add(rows, {"OML^O21"}, {"MSH", "ORC"});
  add(rows, {"ORM^O01"}, {"MSH", "ORC"});
  add(rows, {"OMN^O01", "OMS^O01"}, {"MSH", "ORC"});
  add(rows, {"OPL^O01"}, {"MSH", "PID", "PV1", "ORC", "OBR"});
  add(rows, {"ORR^O01"}, {"MSH", "MSA", "PID", "ORC", "OBR"});
  add(rows, {"ORU^R01", "ORU^R03", "ORU^R04", "ORU^R06"}, {"MSH", "OBR"});
  add(rows, {"QBP^E01", "QBP^E04", "QBP^E06", "QBP^Q01", "QBP^Q03", "QSB^Q01"},
      {"MSH", "QPD", "RCP"});
  add(rows, {"QRY^A19", "QRY^Q01", "QRY^Q02"}, {"MSH", "QRD"});
  add(rows, {"QVR^Q01"}, {"MSH", "QAK", "QPD"});
  add(rows, {"RAS^O01"}, {"MSH", "ORC", "RXA", "RXR"});
  add(rows, {"VXU^V04"}, {"MSH", "PID"});
  add(rows, {"RDE^O11"}, {"MSH", "ORC", "RXE", "RXR"});
  add(rows, {"RDS^O13"}, {"MSH", "ORC", "RXD", "RXR"});
  add(rows, {"REF^I12", "RQP^I04"}, {"MSH", "PRD", "PID"});
  add(rows, {"RGV^O15"}, {"MSH", "ORC", "RXG", "RXR"});
  add(rows, {"RPA^I08"}, {"MSH", "MSA", "PRD", "PID", "PR1"});
  add(rows, {"RPI^I01"}, {"MSH", "MSA", "PRD", "PID"});
  add(rows, {"RPL^I02", "RPR^I03"}, {"MSH", "MSA", "PRD"});
  add(rows, {"RQI^I01"}, {"MSH", "PRD", "PID"});
  // A schedule's patient group and its general, location and personnel resources are optional;
  // the resource group (RGS) is not.
  const std::vector<std::string> siu = {"MSH", "SCH", "RGS"};
  // Gives 13 rows, S12 to S24. S25 is left out because it is listed under SQM and SQR with other
  // segments, which is why S26 is added on its own.
  add_range(rows, "SIU", 'S', 12, 24, siu);
  add(rows, {"SIU^S26"}, siu);
  add(rows, {"SQM^S25"}, {"MSH", "QRD"});
  add(rows, {"SQR^S25"}, {"MSH", "MSA", "QAK"});
  add(rows, {"VXQ^V01"}, {"MSH", "QRD"});
  add(rows, {"VXX^V02"}, {"MSH", "MSA", "QRD", "PID"});
  return rows;
}

// The table is written by label for easy reading and then turned round, so that each family
// becomes a key: the "Scheduling" line yields seven entries, from ESR to SUR.
std::map<std::string, std::string, std::less<>> build_labels() {
  const std::pair<const char*, std::vector<const char*>> groups[] = {
      {"Acknowledgment", {"ACK", "MCK"}},
      {"Patient Administration", {"ADT"}},
      {"Patient Query Response", {"ADR"}},
      {"Billing / Accounts", {"BAR", "RTB"}},
      {"Blood Product", {"BPS", "BRT", "BTS"}},
      {"Clinical Relationship", {"CRM"}},
      {"Clinical Scheduling", {"CSU"}},
      {"Financial", {"DFT"}},
      {"Clinical Documents", {"DOC"}},
      {"Encapsulated Data", {"EDR"}},
      {"Claims / Coverage", {"EHC"}},
      {"Scheduling", {"ESR", "SIU", "SQM", "SQR", "SRM", "SRR", "SUR"}},
      {"Master Files", {"MCI", "MFD", "MFN", "MFQ", "MFR"}},
      {"Application Management", {"NMD", "NMQ", "NMR"}},
      {"Orders",
       {"OMB", "OMD", "OMI", "OML", "OMN", "OMP", "OMS", "OMT", "OMX", "ORG", "ORI", "ORM", "ORN",
        "ORP", "ORR"}},
      {"Queries", {"ORF", "QBP", "QCK", "QCN", "QRY", "QSB", "QVR", "RSP", "VQQ"}},
      {"Observations", {"ORU"}},
      {"Materials Management", {"OSM", "OSQ", "OSR"}},
      {"Patient Care", {"PEX", "PGL", "PPG", "PPP", "PPR", "PPT"}},
      {"Personnel Management", {"PMU"}},
      {"Pharmacy / Treatment",
       {"RAS", "RDE", "RDS", "RGR", "RGV", "ROR", "RRA", "RRD", "RRE", "RRG", "RRI"}},
      {"Referral", {"RCI", "RCL", "RER", "RPA", "RPI", "RPL", "RPR", "RQA", "RQC", "RQI", "RQP"}},
      {"Specimen", {"SPM"}},
      {"Specimen / Materials", {"SSU"}},
      {"Test Code", {"TCU"}},
      {"Utilization", {"UDM"}},
      {"Pharmacy / Immunization", {"VXQ", "VXR", "VXU"}},
  };
  std::map<std::string, std::string, std::less<>> labels;
  for (const auto& [label, families] : groups) {
    // Assignment lets a later group replace an earlier one, so a family entered under two labels
    // would silently keep the last. At present each family is listed once.
    for (const char* family : families) labels[family] = label;
  }
  return labels;
}

}  // namespace

// The version must match a key exactly; null means there is no entry, so check before use. The
// table keeps ownership of the record.
const ReferenceDocs* reference_docs(std::string_view version) {
  static const auto docs = build_docs();
  auto it = docs.find(version);
  return it == docs.end() ? nullptr : &it->second;
}

// Rows come back in the order they were added, not sorted by type, and the caller gets a reference
// to the shared table rather than a copy.
const std::vector<StructureRow>& common_structure_rows() {
  static const auto rows = build_structures();
  return rows;
}

// Expects the bare family: "ADT" is found, "ADT^A01" or "adt" is not. Null means no label, which
// can happen even for a family that has structure rows, such as MDM. The text belongs to the
// static table and must not be freed.
const char* family_label(std::string_view family) {
  static const auto labels = build_labels();
  auto it = labels.find(family);
  return it == labels.end() ? nullptr : it->second.c_str();
}

}  // namespace tavrin::hl7::catalog_data
