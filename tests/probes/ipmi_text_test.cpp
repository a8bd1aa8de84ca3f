// The IPMI word tables as tables, and the state texts of sensors.
#include <gtest/gtest.h>

#include "probes/ipmi/ipmi_text.h"

namespace jov {
namespace {

// Pins each table's entry count and a few entries from its start, middle and end, so a row
// inserted or dropped anywhere moves a landmark and fails here.
TEST(IpmiTextTables, SizesAndLandmarks) {
    EXPECT_EQ(kIpmiSensorTypeNames.size(), 45u);
    EXPECT_EQ(kIpmiUnitNames.size(), 93u);
    EXPECT_EQ(kIpmiRateUnitNames.size(), 8u);
    EXPECT_EQ(kRmcpPlusStatusTexts.size(), 19u);

    struct Row {
        // Views compare by content, so a table entry matches its literal wherever the table stores
        // it.
        std::string_view got, want;
    };
    for (Row r : {Row{kIpmiSensorTypeNames[0], "reserved"}, Row{kIpmiSensorTypeNames[1], "Temperature"},
                  Row{kIpmiSensorTypeNames[13], "Drive Slot / Bay"},
                  Row{kIpmiSensorTypeNames[40], "Management Subsys Health"},
                  Row{kIpmiSensorTypeNames[44], "FRU State"}, Row{kIpmiUnitNames[0], ""},
                  Row{kIpmiUnitNames[1], "degrees C"}, Row{kIpmiUnitNames[4], "Volts"},
                  Row{kIpmiUnitNames[18], "RPM"}, Row{kIpmiUnitNames[59], "reserved"},
                  Row{kIpmiUnitNames[65], "color temp deg K"}, Row{kIpmiUnitNames[92], "grams"},
                  Row{kIpmiRateUnitNames[1], "microsec"}, Row{kIpmiRateUnitNames[6], "day"},
                  Row{kIpmiRateUnitNames[7], ""}, Row{kRmcpPlusStatusTexts[15], "invalid integrity check value"},
                  Row{kRmcpPlusStatusTexts[18], "illegal parameter"}})
        EXPECT_EQ(r.got, r.want);

    // Each lookup just past its table (45 and 93 are one beyond the last index) or below zero
    // falls back: a sensor type to "unknown(" plus the number plus ")", a unit or rate unit to an
    // empty text.
    EXPECT_EQ(IpmiSensorTypeName(45), "unknown(45)");
    EXPECT_EQ(IpmiUnitName(93), "");
    EXPECT_EQ(IpmiRateUnitName(-1), "");
}

TEST(IpmiTextTables, CompletionAndStatusCodes) {
    struct Row {
        int code;
        std::string want;
    };
    // Codes absent from the table, such as 0x80 and 0xD7, come back as their decimal numbers, 128
    // and 215; the code is streamed so a failure names its row.
    for (Row r : {Row{0x00, "Ok"}, Row{0xC0, "Node busy"},
                  Row{0xC5, "Reservation cancelled or invalid"},
                  Row{0xCA, "Cannot return number of requested data bytes"},
                  Row{0xD1, "Device firmeware in update mode"},
                  Row{0xD6, "Cannot execute command, command disabled"},
                  Row{0xFF, "Unspecified error"}, Row{0x80, "128"}, Row{0xD7, "215"}})
        EXPECT_EQ(IpmiCompletionCodeText(static_cast<uint8_t>(r.code)), r.want) << r.code;
    EXPECT_EQ(RmcpPlusStatusText(0), "no errors");
    // Status 19 is one past the table's 19 entries and likewise comes back as the bare number.
    EXPECT_EQ(RmcpPlusStatusText(19), "19");
}

TEST(IpmiTextTables, SensorStateTexts) {
    struct Row {
        int manufacturer, type, eventType, state;
        std::string want;
    };
    // The state is a bit mask: several set bits give their texts joined by ", ", as 0x8003 against
    // 0x8001, and no set bit gives an empty text. Rows with the same type and event type but
    // manufacturer 674, 42 or 11 instead of 0 get other texts, and a type with no text for the
    // pair, such as 50, gives an empty one.
    const Row rows[] = {
        {0, 5, 0x6F, 0x8001, "General Chassis intrusion"},
        {0, 5, 0x6F, 0x8003, "General Chassis intrusion, Drive Bay intrusion"},
        {0, 5, 0x6F, 0x8000, "Ok"},
        {0, 5, 0x6F, 0x0000, ""},
        {0, 7, 0x6F, 0x0080, "Ok"},
        {0, 7, 0x6F, 0x0401, "IERR, Throttled"},
        {0, 8, 0x6F, 0x0001, "Ok"},
        {0, 8, 0x6F, 0x0002, "Failure detected"},
        {0, 13, 0x6F, 0x8000, "Not present"},
        {0, 13, 0x6F, 0x0001, "Ok"},
        {0, 13, 0x6F, 0x0003, "Drive Fault"},
        {0, 12, 0x6F, 0x0180, "Configuration Error, Spare"},
        {0, 1, 1, 0x0280, "UNC going high, UC  going high"},
        {674, 2, 3, 0x0001, "OK"},
        {674, 2, 3, 0x0000, "limit exceeded"},
        {0, 2, 3, 0x0002, "state asserted"},
        {42, 21, 0x6F, 0x0000, "Not Available"},
        {42, 21, 0x6F, 0x0002, "Asserted"},
        {0, 21, 0x6F, 0x0001, ""},
        {0, 41, 0x6F, 0x8004, "Ok"},
        {0, 41, 0x6F, 0x0003, "Low, Failed"},
        {11, 30, 10, 0x0014, "transition to Power Off"},
        {11, 30, 10, 0x0200, "Unknown"},
        {0, 30, 10, 0x0001, ""},
        {0, 50, 0x6F, 0x0001, ""},
    };
    // std::hex is applied only after type and event type are streamed, so in a failure message
    // just the state shows in hexadecimal.
    for (const Row& r : rows)
        EXPECT_EQ(IpmiSensorEventText(r.manufacturer, static_cast<uint8_t>(r.type),
                                      static_cast<uint8_t>(r.eventType), static_cast<uint16_t>(r.state)),
                  r.want)
            << r.type << "/" << r.eventType << "/" << std::hex << r.state;
    // Threshold texts likewise join one text per set bit; event type 13 with bit 0 set has none
    // and yields an empty text.
    EXPECT_EQ(IpmiThresholdEventText(0, 0, 11, 0x0003), "fully redundant, redundancy lost");
    EXPECT_EQ(IpmiThresholdEventText(0, 0, 12, 0x0008), "D3 power state");
    EXPECT_EQ(IpmiThresholdEventText(0, 0, 13, 0x0001), "");
}

}  // namespace
}  // namespace jov
