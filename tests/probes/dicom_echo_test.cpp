// The DICOM echo probe: the PDUs it sends, how it reads what a node answers, and whole
// dialogues with dcmtk's storescp and dcmqrscp (cross-checked with echoscu) and with
// scripted nodes that abort, fall silent or send broken PDUs.
#include "probes/dicom_echo.h"

#include <gtest/gtest.h>

#include <string>

#include "support/probe_peers.h"
#include "support/test_support.h"

namespace {

using jov::DicomEcho;
using jovtest::Hex;
using jovtest::Unhex;

TEST(DicomCodec, AssociationRequestBytes) {
    jov::TPduBuffer pdu;
    // The called title "STORESCP" is padded with spaces to 16 characters, and the 25-character
    // calling title is cut to its first 16, "JOVAGENT-CALLING".
    jov::BuildAssociateRq(pdu, "STORESCP", "JOVAGENT-CALLING-TOO-LONG");
    // The header 01 00 000000C8 announces a 200-byte body. After it come version 1, two reserved
    // bytes, both titles and 32 zero bytes. Then the application context item (10), one
    // presentation context (20) with the verification abstract syntax (30) and implicit
    // little-endian transfer syntax (40), and user information (50) with maximum length 0x4000, a
    // class UID (52) and a version name (55).
    const std::string expected =
        "0100000000C8" "0001" "0000" + Hex("STORESCP        ") + Hex("JOVAGENT-CALLING") +
        std::string(64, '0') +
        "10000015" + Hex("1.2.840.10008.3.1.1.1") +
        "2000002E" "01000000" "30000011" + Hex("1.2.840.10008.1.1") + "40000011" +
        Hex("1.2.840.10008.1.2") +
        "50000035" "51000004" "00004000" "52000010" + Hex("1.2.276.0.723001") + "55000015" +
        Hex("MARLVUE_DICOMER_0.0.1");
    EXPECT_EQ(Hex(pdu.Written()), expected);
    // 206 is the 6-byte PDU header plus the 0xC8 (200) body bytes announced in it.
    EXPECT_EQ(pdu.Pos, 206);
}

TEST(DicomCodec, EchoAndReleaseRequestBytes) {
    jov::TPduBuffer pdu;
    jov::BuildEchoRq(pdu);
    // P-DATA-TF of 0x4A (74) bytes holds one PDV of 0x46 (70). Context 1 and control 03 mark it as
    // the last command fragment. Group length 0x38 (56) covers the elements that follow: the
    // verification UID padded with a NUL to an even 18 bytes, command 0x0030, message ID 1 and
    // data set type 0x0101. Each tag is written little-endian, as in 00000001 for (0000,0100).
    EXPECT_EQ(Hex(pdu.Written()),
              "04000000004A" "00000046" "0103"
              "000000000400000038000000"
              "0000020012000000" + Hex(std::string("1.2.840.10008.1.1\0", 18)) +
              "00000001020000003000" "00001001020000000100" "00000008020000000101");
    // The same buffer is reused: after the release builder, Written() holds only the 10-byte
    // release request with its four reserved zero bytes.
    jov::BuildReleaseRq(pdu);
    EXPECT_EQ(Hex(pdu.Written()), "05000000000400000000");
}

TEST(DicomCodec, BufferWritersNeverPassTheEnd) {
    jov::TPduBuffer pdu;
    pdu.Pos = jov::kPduBufferSize - 2;
    // Only AA and BB fit in the two bytes left, and they are written first, so the value goes out
    // most significant byte first.
    jov::PutPduInt(pdu, 0xAABBCCDD, 4);  // cut to the room left
    EXPECT_EQ(pdu.Pos, jov::kPduBufferSize);
    EXPECT_EQ(pdu.Data[jov::kPduBufferSize - 1], 0xBB);
    jov::PutPduText(pdu, "more");
    EXPECT_EQ(pdu.Pos, jov::kPduBufferSize);
    // A 4-byte read from this position yields 0 and leaves Pos unmoved, so a failed read neither
    // consumes nor skips bytes.
    pdu.Pos = 8101;
    EXPECT_EQ(jov::GetPduInt(pdu, 4), 0u);
    EXPECT_EQ(pdu.Pos, 8101);
    // Titles shorter than the width are filled with trailing spaces.
    EXPECT_EQ(jov::PadAeTitle("AE", 4), "AE  ");
}

TEST(DicomCodec, ReceivedPdus) {
    struct Case {
        const char* what;
        std::string header;
        const char* error;  // empty: accepted
    } headers[] = {
        {"largest body", Unhex("040000002000"), ""},
        {"body over 8192", Unhex("040000002001"), "Invalid packet retrieved"},
        {"type 0", Unhex("000000000004"), "Invalid packet retrieved"},
        {"type 8", Unhex("080000000004"), "Invalid packet retrieved"},
        {"short header", Unhex("0400000000"), "Invalid packet retrieved"},
    };
    for (const auto& c : headers) {
        try {
            jov::ReadPduHeader(c.header);
            // Reaching this line means the header passed, which is right only for cases that
            // expect no error.
            EXPECT_STREQ(c.error, "") << c.what;
        } catch (const jov::EDiCOMSendError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
            EXPECT_EQ(e.Code, jov::kDicomInvalidPacket);
        }
    }

    // Association accept, data, release request and release reply map to their events without any
    // body being read.
    EXPECT_EQ(jov::InterpretPdu(2, ""), jov::peAssociated);
    EXPECT_EQ(jov::InterpretPdu(4, ""), jov::peData);
    EXPECT_EQ(jov::InterpretPdu(5, ""), jov::peReleaseRq);
    EXPECT_EQ(jov::InterpretPdu(6, ""), jov::peReleased);
    const std::string rj = "ASSOCIATE_RJ service recieved; Reason: ";
    const std::string ab = "A-ABORT service recieved; Reason: ";
    struct Refusal {
        uint8_t type;
        std::string body;
        std::string message;
    } refusals[] = {
        {3, Unhex("00010107"), rj + "Called AE Title Not Recognized"},
        {3, Unhex("00020103"), rj + "Calling AE Title Not Recognized"},
        {3, Unhex("00010102"), rj + "Application Context Name Not Supported"},
        {3, Unhex("00010202"), rj + "Protocol Version Not Supported"},
        {3, Unhex("00020301"), rj + "Temporary Congestion"},
        {3, Unhex("00020302"), rj + "Local Limit Exceeded"},
        {3, Unhex("00010201"), rj + "No reason"},
        {7, Unhex("00000201"), ab + "Unrecognized PDU"},
        {7, Unhex("00000202"), ab + "Unexpected PDU"},
        {7, Unhex("00000204"), ab + "Unrecognized PDU parameter"},
        {7, Unhex("00000205"), ab + "Unexpected PDU parameter"},
        {7, Unhex("00000206"), ab + "Invalid PDU parameter value"},
        {7, Unhex("00000000"), ab + "No reason"},
        {7, Unhex("000002"), "Invalid packet retrieved"},
        {1, Unhex("00000000"), "Invalid packet retrieved"},
    };
    for (const auto& r : refusals) {
        try {
            jov::InterpretPdu(r.type, r.body);
            // Every case here must throw, so falling through counts as a failure.
            ADD_FAILURE() << r.message;
        } catch (const jov::EDiCOMSendError& e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
}

// ---- dcmtk nodes ----

using jovtest::DicomNode;

TEST(DicomPeers, StorescpAnswersTheEcho) {
    DicomNode node;
    ASSERT_TRUE(node.StartStorescp()) << node.Error();
    std::string error;
    // Result 1 is a confirmed echo. It also clears the error text, and the host name is resolved
    // to the same node as the numeric address.
    EXPECT_EQ(DicomEcho("127.0.0.1", node.Port(), 5000, "STORESCP", "JOVAGENT", error), 1) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(DicomEcho("localhost", node.Port(), 5000, "STORESCP", "JOVAGENT", error), 1) << error;
    int exit = -1;
    // dcmtk's echoscu, run against the same node, confirms that the node answers echoes at all.
    node.Echoscu("STORESCP", "JOVAGENT", &exit);
    EXPECT_EQ(exit, 0);
}

TEST(DicomPeers, DcmqrscpRejectsUnknownTitlesWithTheirReasons) {
    DicomNode node;
    ASSERT_TRUE(node.StartDcmqrscp()) << node.Error();
    struct Case {
        const char* called;
        const char* calling;
        const char* reason;
    } cases[] = {
        {"NOSUCH", "ALLOWED", "Called AE Title Not Recognized"},
        // dcmqrscp names the called title for a caller it does not admit, too.
        {"ARCHIVE", "STRANGER", "Called AE Title Not Recognized"},
    };
    for (const auto& c : cases) {
        std::string error;
        // A rejected association gives result 8 and the reason decoded from the rejection body.
        // echoscu's output must carry the same reason.
        EXPECT_EQ(DicomEcho("127.0.0.1", node.Port(), 5000, c.called, c.calling, error), 8);
        EXPECT_EQ(error, std::string("ASSOCIATE_RJ service recieved; Reason: ") + c.reason);
        int exit = -1;
        const std::string reference = node.Echoscu(c.called, c.calling, &exit);
        EXPECT_NE(exit, 0);
        EXPECT_NE(reference.find(c.reason), std::string::npos) << reference;
    }
    std::string error;
    // The known pair of titles is accepted, so the rejections above come from the titles alone.
    EXPECT_EQ(DicomEcho("127.0.0.1", node.Port(), 5000, "ARCHIVE", "ALLOWED", error), 1) << error;
}

TEST(DicomPeers, ARefusingNodeGivesNoReason) {
    DicomNode node;
    // Started with true, storescp rejects every association with no reason given (source 2, reason
    // 1).
    ASSERT_TRUE(node.StartStorescp(true)) << node.Error();
    std::string error;
    EXPECT_EQ(DicomEcho("127.0.0.1", node.Port(), 5000, "STORESCP", "JOVAGENT", error), 8);
    EXPECT_EQ(error, "ASSOCIATE_RJ service recieved; Reason: No reason");
    int exit = -1;
    EXPECT_NE(node.Echoscu("STORESCP", "JOVAGENT", &exit).find("Association Rejected"), std::string::npos);
    EXPECT_NE(exit, 0);
}

TEST(DicomPeers, ScriptedNodes) {
    struct Case {
        const char* mode;
        int32_t result;
        const char* error;
    } cases[] = {
        {"dicom-echo-split", 1, ""},
        {"dicom-abort", 8, "A-ABORT service recieved; Reason: Unrecognized PDU"},
        {"dicom-silent", 8, "Message has not been confirmed"},
        {"dicom-big", 8, "Invalid packet retrieved"},
        {"dicom-cut", 8, "Cannot read data"},
    };
    // Each mode starts a fresh scripted peer with a 1000 timeout. An echo answer split across
    // sends still counts as success (1). An abort, silence, an oversized PDU or a cut stream each
    // give 8 with its own message.
    for (const auto& c : cases) {
        jovtest::ScriptPeer node;
        ASSERT_TRUE(node.Start(c.mode)) << node.Error();
        std::string error;
        EXPECT_EQ(DicomEcho("127.0.0.1", node.Port(), 1000, "NODE", "JOVAGENT", error), c.result)
            << c.mode << ": " << error;
        EXPECT_EQ(error, c.error) << c.mode;
    }
}

TEST(DicomPeers, NoConnectionOrNoAddress) {
    std::string error;
    const uint16_t closed = jovtest::FreeLoopbackPort(jovtest::PeerProto::Tcp);
    // A closed port gives result 2 with the system's message.
    EXPECT_EQ(DicomEcho("127.0.0.1", closed, 1000, "NODE", "JOVAGENT", error), 2);
    EXPECT_EQ(error, "Connection refused");
    // A name that cannot be resolved gives 4 and leaves the error text empty.
    EXPECT_EQ(DicomEcho("no-such-host.invalid", 104, 1000, "NODE", "JOVAGENT", error), 4);
    EXPECT_EQ(error, "");
    // Port 0 is no port to connect to: no connection, with the system's reason.
    EXPECT_EQ(DicomEcho("127.0.0.1", 0, 1000, "NODE", "JOVAGENT", error), 2);
    EXPECT_NE(error, "");
}

}  // namespace
