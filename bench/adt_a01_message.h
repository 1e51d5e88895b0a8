// One ADT^A01 of the shared corpus's shape, the message the single-message benchmarks parse.
#pragma once

#include <string>

namespace tavrin::bench {

// Holds one message as adjacent literals that join into a single string, so a source line may end
// mid-field and only \r ends a segment (the last has none). Keep the text "|P|2.5.1\r" intact:
// message_in in hl7_definitions_catalog.cpp searches for it to swap the version, and its replace
// throws std::out_of_range when the search finds nothing.
inline const std::string kAdtA01Message =
    "MSH|^~\\&|ADTApp|MainHospital|RecvApp|RecvFac|20240119073356||ADT^A01^ADT_A01|MSG00000000|P|"
    "2.5.1\r"
    "EVN|A01|20241226015016\r"
    "PID|1||288143^^^MRN^MR~339423^^^SSA^SS||DOE^JOHN^Q^JR^^MD~DOE^JOHNNY^^^^^A||19961206|M||2106-"
    "3^White^HL70005|1081 MAIN ST^APT 98^ANYTOWN^NY^92914^USA^H||(555)220-6017^PRN^PH~^NET^"
    "Internet^john.doe0@example.com|||M|CHR|ACCT0000000|500-54-5018\r"
    "NK1|1|DOE^JANE^^^^|SPO^Spouse^HL70063||(555)411-8481\r"
    "PV1|1|I|4E^182^B^MainHospital||||5266^SMITH^ROBERT^^^DR|1945^JONES^ALICE^^^DR||MED||||ADM|"
    "A0||8073^WHITE^BOB^^^DR|IN||||||||||||||||||||||||||20241228013214\r"
    "AL1|1|DA|70618^Penicillin^RXNORM|SV|Hives\\T\\Rash\r"
    "DG1|1|I10|E11.9^Type 2 diabetes mellitus without complications^I10|Diabetes|20241020074036|A\r"
    "IN1|1|BCBS|INS001|Blue Cross|||||GRP5155";

}  // namespace tavrin::bench
