#include <gtest/gtest.h>

#include <cstring>

#include "tests/driver/DriverTestSupport.h"

namespace drivertest {
namespace {

using namespace platform::kernel;

class DfuDownloadTest : public DriverTest {};

TEST_F(DfuDownloadTest, WholeImageReachesTheHeadsetByteForByte) {
    auto headset = Plug();
    ASSERT_EQ(Instances().size(), 1u);
    const auto image = TestImage(300 * 1024);

    // Reconfigure: the headset leaves the bus and comes back in DFU mode.
    const Answer reconfigure = RequestTo(*headset, zyr::kRequestStartReconfiguring);
    EXPECT_EQ(reconfigure.call, kIOReturnSuccess);
    EXPECT_EQ(reconfigure.status, StatusOf(kIOReturnNoDevice));
    Quiet();
    ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
    ASSERT_EQ(Instances().size(), 1u);

    auto connection = Open(*headset);
    ASSERT_TRUE(connection);
    EXPECT_EQ(Request(*connection, zyr::kRequestIsInDFUMode).status, 0);
    std::uint16_t block = 0;
    for (std::size_t offset = 0; offset < image.size(); offset += zyr::DFU_XFER_SIZE, ++block) {
        const std::size_t count = std::min(zyr::DFU_XFER_SIZE, image.size() - offset);
        std::memcpy(connection->block->data, image.data() + offset, count);
        connection->block->size = static_cast<std::uint16_t>(count);
        connection->block->block = block;
        const Answer written = Request(*connection, zyr::kRequestDFUWrite);
        ASSERT_EQ(written.call, kIOReturnSuccess);
        ASSERT_EQ(written.status, 0) << "block " << block;
    }
    connection->block->size = 0;
    connection->block->block = block;
    // The chip starts manifesting and stops answering: the final request ends with 700.
    EXPECT_EQ(RequestWhileClockRuns(*connection, zyr::kRequestDFUWrite).status, StatusOf(kIOReturnError));
    Close(*connection);

    const Answer verify = RequestTo(*headset, zyr::kRequestStartVerifying);
    EXPECT_EQ(verify.status, StatusOf(kIOReturnNoDevice));
    Quiet();
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(headset->ReceivedImage(), image);
    EXPECT_EQ(headset->Firmware(), image);
    EXPECT_EQ(headset->ManifestedDownloads(), 1);
}

}  // namespace
}  // namespace drivertest
