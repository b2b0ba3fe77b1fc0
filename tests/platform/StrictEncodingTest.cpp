#include "platform/Date.h"
#include "platform/StrictEncoding.h"

#include <gtest/gtest.h>

using namespace ostinel;

TEST(StrictEncoding, UuidOnlyInTheDashedForm) {
    const QUuid expected("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}");
    for (const char* good : {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                             "e621E1F8-c36c-495A-93fc-0C247A3E6E5F"}) {
        EXPECT_EQ(uuidFromText(good), expected) << good;
    }
    for (const char* bad : {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8C36C495A93FC0C247A3E6E5F",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
                            " E621E1F8-C36C-495A-93FC-0C247A3E6E5", ""}) {
        EXPECT_FALSE(uuidFromText(bad).has_value()) << bad;
    }
    EXPECT_EQ(uuidText(expected), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(StrictEncoding, Base64StrictAlphabetAndPadding) {
    struct Good { const char* text; QByteArray bytes; };
    const Good good[] = {{"", QByteArray()}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"},
                         {"+/+/", QByteArray::fromHex("fbffbf")}, {"AAECAw==", QByteArray::fromHex("00010203")}};
    for (const Good& g : good) {
        EXPECT_EQ(base64Decode(g.text), g.bytes) << g.text;
    }
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9v", "Zm9-", "Zm9_", "=Zm9",
                            "Zm=v", "Zm9v===="}) {
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
    }
    const QByteArray all = [] {
        QByteArray bytes;
        for (int i = 0; i < 256; ++i) bytes.append(static_cast<char>(i));
        return bytes;
    }();
    EXPECT_EQ(base64Decode(base64Encode(all).toStdString()), all);
}

TEST(Date, SecondsSince2001) {
    EXPECT_EQ(Date::fromSecondsSince1970(978307200.0).secondsSinceReferenceDate, 0.0);
    EXPECT_EQ(Date{0}.toDateTime().toString(Qt::ISODate), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Date{86400.5}.toDateTime().toMSecsSinceEpoch(), (978307200LL + 86400) * 1000 + 500);
    const Date now = Date::now();
    EXPECT_NEAR(now.secondsSince1970(), static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0, 5.0);
    EXPECT_LT(Date{1}, Date{2});
}
