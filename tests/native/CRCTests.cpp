/*
 * Checks a CRC-32 class against known values and against images that end in their own checksum,
 * which follows the data directly or, for external flash, after 12 more bytes. Pattern makes the
 * data, WithCRC appends the checksum, and the tests flip bits to see where the check must fail and
 * where it must not. The last group writes files into a temporary folder and lets the class and
 * the dfu-suffix command line tool judge each other's suffixes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/CRC.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The shifted term keeps the data from repeating every 256 bytes, as i * 31 alone would: byte 256
// is seed + 8, not seed again.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 5));
    return bytes;
}

// Appends the CRC of what is there, least significant byte first.
Bytes WithCRC(Bytes bytes) {
    // Computed before the loop grows the vector, so the checksum does not cover itself. 0xCADBBE3D
    // would be appended as 3D BE DB CA.
    const std::uint32_t crc = CRC::Compute(bytes);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
    return bytes;
}

TEST(CRCTest, IsTheComplementOfTheCommonCRC32) {
    const Bytes abc = {'a', 'b', 'c'};
    // The common CRC-32 of "abc" is 0x352441C2; leaving out its final inversion gives 0xCADBBE3D,
    // and for no input leaves the starting value 0xFFFFFFFF.
    EXPECT_EQ(CRC::Compute(abc), 0xCADBBE3Du);
    EXPECT_EQ(CRC::Compute({}), 0xFFFFFFFFu);
}

TEST(CRCTest, DfuImageIsValidOnlyWhileEveryByteIsAsWritten) {
    const Bytes image = WithCRC(Pattern(700, 3));
    CRC crc;
    EXPECT_TRUE(crc.IsCRCValid(image));
    // The image has 704 bytes: 699 is the last one of data, 700 and 703 are the first and last of
    // the checksum, so damage on both sides of the border is tried.
    for (std::size_t position :
         {std::size_t{0}, std::size_t{350}, image.size() - 5, image.size() - 4, image.size() - 1}) {
        Bytes changed = image;
        changed[position] ^= 0x01;
        EXPECT_FALSE(crc.IsCRCValid(changed)) << "byte " << position;
    }
}

TEST(CRCTest, ImagesShorterThanTheirTrailerAreInvalid) {
    CRC crc;
    EXPECT_TRUE(crc.IsCRCValid(Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << "the CRC of nothing";
    EXPECT_FALSE(crc.IsCRCValid(Bytes{0x00, 0x00, 0x00, 0x00}));
    for (std::size_t size = 0; size < 4; ++size)
        EXPECT_FALSE(crc.IsCRCValid(Bytes(size, 0xFF))) << size;
    // This form needs 16 bytes, 12 of trailer and 4 of CRC, so 15 is the longest size that must be
    // refused.
    for (std::size_t size = 0; size < 16; ++size)
        EXPECT_FALSE(crc.IsCRCValidEF(Bytes(size, 0xFF))) << size;
}

TEST(CRCTest, ExternalFlashTrailerIsNotCoveredBeforeItsCRC) {
    // Payload, 12 bytes of trailer, then the CRC of the payload.
    const Bytes payload = Pattern(1000, 9);
    Bytes image = payload;
    const Bytes trailer(12, 0x77);
    image.insert(image.end(), trailer.begin(), trailer.end());
    const std::uint32_t value = CRC::Compute(payload);
    for (int shift = 0; shift < 32; shift += 8)
        image.push_back(static_cast<std::uint8_t>(value >> shift));
    CRC crc;
    EXPECT_TRUE(crc.IsCRCValidEF(image));
    // Positions 1000 to 1011, the 12 bytes between the payload and its CRC.
    for (std::size_t position = image.size() - 16; position < image.size() - 4; ++position) {
        Bytes changed = image;
        changed[position] ^= 0xFF;
        EXPECT_TRUE(crc.IsCRCValidEF(changed)) << "trailer byte " << position;
    }
    Bytes changed = image;
    changed[10] ^= 0x01;
    EXPECT_FALSE(crc.IsCRCValidEF(changed));
}

// dfu-suffix (dfu-util) writes and checks the suffix of the USB DFU 1.1 file format; our check must
// agree with it both ways.
class DfuSuffixToolTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        // A skip in SetUp also keeps the test body from running, so the tests need no check of
        // their own.
        if (std::system("command -v dfu-suffix >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "dfu-suffix (package dfu-util) is not installed";
    }

    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = Root() + "/" + name;
        // The stream closes when the method returns, so the file is complete before the tool opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    static bool ToolAccepts(const std::string& path) {
        return std::system(("dfu-suffix -c '" + path + "' >/dev/null 2>&1").c_str()) == 0;
    }
};

TEST_F(DfuSuffixToolTest, SuffixWrittenByTheToolIsValid) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{70000}}) {
        const std::string path = Write("image" + std::to_string(size) + ".dfu", Pattern(size, 1));
        ASSERT_EQ(std::system(("dfu-suffix -v 0a12 -p ffff -a '" + path + "' >/dev/null 2>&1").c_str()), 0);
        const Bytes file = Read(path);
        ASSERT_EQ(file.size(), size + 16);
        EXPECT_TRUE(CRC().IsCRCValid(file)) << size;

        Bytes changed = file;
        // For size 0 there is no payload, and this changes the first byte of the suffix instead.
        changed[size / 2] ^= 0x40;
        const std::string changedPath = Write("changed" + std::to_string(size) + ".dfu", changed);
        EXPECT_FALSE(CRC().IsCRCValid(changed)) << size;
        EXPECT_FALSE(ToolAccepts(changedPath)) << size;
    }
}

TEST_F(DfuSuffixToolTest, SuffixWithOurCRCIsAcceptedByTheTool) {
    Bytes file = Pattern(5000, 2);
    // bcdDevice, idProduct, idVendor, bcdDFU, "UFD", bLength
    const Bytes kSuffix = {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x0A, 0x00, 0x01, 'U', 'F', 'D', 16};
    file.insert(file.end(), kSuffix.begin(), kSuffix.end());
    // The 12 suffix bytes go in first because the checksum covers them too; its 4 bytes make up
    // the 16 that bLength states.
    file = WithCRC(file);
    EXPECT_TRUE(CRC().IsCRCValid(file));
    EXPECT_TRUE(ToolAccepts(Write("ours.dfu", file)));
}

}  // namespace
