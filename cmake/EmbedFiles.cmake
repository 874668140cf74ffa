# Run as a script (cmake -P): writes OUT, a C++ source defining
# kestrune::adminapi::ConsoleAssets() over the files FILES (a ;-list of paths
# relative to BASE), each served at "/" + its relative path with a content
# type chosen by its extension.
cmake_minimum_required(VERSION 3.25)

function(content_type_of path out)
  get_filename_component(ext "${path}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  # Text types are served as UTF-8.
  set(text_types ".html=text/html" ".js=text/javascript" ".mjs=text/javascript" ".css=text/css"
    ".txt=text/plain")
  set(other_types ".svg=image/svg+xml" ".png=image/png" ".ico=image/x-icon" ".json=application/json")
  set(type "application/octet-stream")
  foreach(pair IN LISTS text_types other_types)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} key)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 value)
    if(ext STREQUAL key)
      set(type "${value}")
      if(pair IN_LIST text_types)
        string(APPEND type "; charset=utf-8")
      endif()
    endif()
  endforeach()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(body "// Generated from the console's files at build time; do not edit.\n")
string(APPEND body "#include \"internal/adminapi/assets.h\"\n\nnamespace kestrune::adminapi {\nnamespace {\n\n")
set(entries "")
set(index 0)
string(REPLACE "|" ";" FILES "${FILES}")
foreach(rel IN LISTS FILES)
  file(READ "${BASE}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Keep the generated lines short.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "constexpr unsigned char kFile${index}[] = {\n${bytes}0};\n\n")
  content_type_of("${rel}" type)
  string(APPEND entries "    {\"/${rel}\", \"${type}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const Asset kAssets[] = {\n${entries}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const Asset> ConsoleAssets() { return kAssets; }\n\n}  // namespace kestrune::adminapi\n")

# Rewrite only when the text changed, so an unchanged console compiles nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
