# Build paths never reach the binaries: two builds of one commit in different
# folders give the same bytes.
add_compile_options(
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
