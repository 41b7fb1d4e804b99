/*
 * Keeps one process-wide list of vendor/product pairs behind listMutex: setting replaces it whole,
 * reading hands out a copy, and matching scans it in place under the lock.
 */
#include "native/VendorProduct.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex listMutex;
std::vector<VendorProduct>& List() {
    static auto* list = new std::vector<VendorProduct>();
    return *list;
}

}  // namespace

void VendorProduct::SetVendorProductArray(std::vector<VendorProduct> pairs) {
    std::lock_guard guard(listMutex);
    List() = std::move(pairs);
}

std::vector<VendorProduct> VendorProduct::GetVendorProductArray() {
    std::lock_guard guard(listMutex);
    return List();
}

bool VendorProduct::IsVendorProductMatches(std::optional<std::int64_t> vendorId,
                                           std::optional<std::int64_t> productId) {
    if (!vendorId || !productId) return false;
    // Decided before the lock, so it holds even with an empty list; (0, 5) still needs a listed
    // pair.
    if (*vendorId == 0 && *productId == 0) return true;
    std::lock_guard guard(listMutex);
    return std::any_of(List().begin(), List().end(), [&](const VendorProduct& pair) {
        return pair.VendorId == *vendorId && pair.ProductId == *productId;
    });
}
