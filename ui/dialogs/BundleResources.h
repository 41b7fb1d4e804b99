#pragma once

// Registers the bundle's Qt resource (documents and images, ":/documents", ":/images") once per
// process; every window that shows them calls it first.
void InitBundleResources();
