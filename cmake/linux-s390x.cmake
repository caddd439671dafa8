# IBM Z Linux (s390x), big-endian, whose baseline is the z196, tested on one.
# qemu cannot emulate every facility of a z196, so it is told to leave out
# those it lacks: message-security-assist functions, decimal and hexadecimal
# floating point and a few of the operating system's. A compiler emits none
# of them for this program.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(vorlix_triple s390x-linux-gnu)
set(vorlix_emulator qemu-s390x)
set(vorlix_emulator_cpu z196-base)
foreach(facility IN ITEMS klmd-sha-1 kimd-sha-1 km-tdea-192 km-tdea-128 km-dea kmc-tdea-192 kmc-tdea-128
                          kmc-dea kmac-tdea-192 kmac-tdea-128 kmac-dea dateh2 cmpsceh pfpo dfphp dfp emon
                          parseh hfpue hfpm nonqks csske asnlxr tods)
  string(APPEND vorlix_emulator_cpu ",${facility}=off")
endforeach()
set(VORLIX_DEBIAN_ARCHITECTURE s390x)
set(VORLIX_RPM_ARCHITECTURE s390x)
set(VORLIX_OCI_PLATFORM linux/s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
