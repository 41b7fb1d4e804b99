#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// One supported vendor/product pair. The class-level list decides which devices the listener
// accepts; the service client sets it from the device models it reads.
class VendorProduct {
  public:
    VendorProduct() = default;
    VendorProduct(std::int64_t vendorId, std::int64_t productId) : VendorId(vendorId), ProductId(productId) {}

    std::int64_t VendorId = 0;
    std::int64_t ProductId = 0;

    bool operator==(const VendorProduct&) const = default;

    static void SetVendorProductArray(std::vector<VendorProduct> pairs);
    static std::vector<VendorProduct> GetVendorProductArray();
    // A device that reports neither id (both 0) is always accepted; otherwise its pair must be in the
    // list. Either id absent: not accepted.
    static bool IsVendorProductMatches(std::optional<std::int64_t> vendorId,
                                       std::optional<std::int64_t> productId);
};
