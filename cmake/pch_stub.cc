// The one source of quorvane_lib_pch and quorvane_test_pch (CMakeLists.txt),
// the targets that build the precompiled headers the libraries and the test
// binaries reuse. It has no code.
