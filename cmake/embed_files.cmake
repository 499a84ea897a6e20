# Writes OUTPUT, a C++ source defining serve_page::Files(): each of INPUTS (comma-separated
# "PATH|URL|TYPE" entries) as a byte array, so the program carries its page files.
string(REPLACE "," ";" INPUTS "${INPUTS}")
set(body "")
set(table "")
set(index 0)
foreach(entry ${INPUTS})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 file)
    list(GET parts 1 url)
    list(GET parts 2 type)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR bytes "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
    string(APPEND body "constexpr char kFile${index}[] = {${hex}};\n")
    string(APPEND table "        {\"${url}\", \"${type}\", std::string(kFile${index}, ${bytes})},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from app/live_view/page/ at build time; do not edit.
#include \"app/live_view/serve_page.h\"

namespace serve_page {
namespace {
${body}}  // namespace

const std::vector<File>& Files() {
    static const std::vector<File> kFiles = {
${table}    };
    return kFiles;
}

}  // namespace serve_page
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
