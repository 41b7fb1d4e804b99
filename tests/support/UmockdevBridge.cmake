# The umockdev bridge to the simulated headset and the driver host process, for the tests in
# tests/umockdev and the dfu-util comparison in bench/.
include_guard(GLOBAL)
add_library(umockdev_bridge STATIC ${PROJECT_SOURCE_DIR}/tests/support/UmockdevBridge.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/DriverHostProcess.cpp)
target_include_directories(umockdev_bridge PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(umockdev_bridge PUBLIC sim platform_kernel PRIVATE PkgConfig::UMOCKDEV)
corvane_warnings(umockdev_bridge)
# Its emulated nodes are types of its own file that the bridge's records hold: a file of its own.
set_target_properties(umockdev_bridge PROPERTIES UNITY_BUILD OFF)
find_program(DFU_UTIL dfu-util REQUIRED)
