# Writes OUTPUT, a C++ file defining `extern const std::string_view SYMBOL`
# in namespace quorvel with the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}"
  "#include <string_view>\nnamespace quorvel {\nnamespace { constexpr char data[] = {${bytes} 0}; }\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(data, sizeof data - 1);\n}\n")
