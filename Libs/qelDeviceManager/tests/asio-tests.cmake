# The driver-list backend's tests run the real probe over test driver libraries.
target_sources(qelDeviceManagerTest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ASIODeviceTest.cpp)
target_link_libraries(qelDeviceManagerTest PRIVATE TestAudioDriverControl ${CMAKE_DL_LIBS})
add_dependencies(qelDeviceManagerTest Probestand TestAudioDriverReady TestAudioDriverRefused TestAudioDriverCrash
                 TestAudioDriverThrow TestAudioDriverHang)
target_compile_definitions(qelDeviceManagerTest PRIVATE
    TEST_DRIVER_READY="$<TARGET_FILE:TestAudioDriverReady>"
    TEST_DRIVER_REFUSED="$<TARGET_FILE:TestAudioDriverRefused>"
    TEST_DRIVER_CRASH="$<TARGET_FILE:TestAudioDriverCrash>"
    TEST_DRIVER_THROW="$<TARGET_FILE:TestAudioDriverThrow>"
    TEST_DRIVER_HANG="$<TARGET_FILE:TestAudioDriverHang>")
