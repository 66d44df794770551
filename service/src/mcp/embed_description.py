#!/usr/bin/env python3
"""Writes the C++ source that embeds the MCP server description.

Usage: embed_description.py server_description.json OUTPUT.cpp

The JSON file names each tool's one argument and holds what every tool
shares ("toolShared": the argument schemas, the output schema and the
annotations) once; this script writes them into each tool's entry, so the
text the endpoint serves lists every tool in full.
"""
import json
import sys

DELIMITER = "json"


def expand(source):
    shared = source.pop("toolShared")
    output_schema = shared["outputSchema"]
    tools = []
    for tool in source["tools"]:
        argument = tool.pop("argument", None)
        input_schema = {"type": "object", "properties": {}}
        if argument is not None:
            input_schema["properties"][argument] = shared["arguments"][argument]
            input_schema["required"] = [argument]
        input_schema["$schema"] = output_schema["$schema"]
        input_schema["additionalProperties"] = False
        tool["inputSchema"] = input_schema
        tool["outputSchema"] = output_schema
        tool["annotations"] = shared["annotations"]
        tools.append(tool)
    source["tools"] = tools
    return source


def main(argv):
    with open(argv[1], encoding="utf-8") as file:
        description = expand(json.load(file))
    text = json.dumps(description, indent=1, ensure_ascii=False) + "\n"
    if ")" + DELIMITER + '"' in text:
        sys.exit(f"{argv[1]}: the text holds the raw-string delimiter")
    with open(argv[2], "w", encoding="utf-8") as file:
        file.write("// Generated from server_description.json by embed_description.py.\n")
        file.write('#include "mcp/tools.h"\n\n')
        file.write("namespace mcp_http {\n\n")
        file.write("std::string_view server_description() {\n")
        file.write(f'  static constexpr std::string_view text = R"{DELIMITER}({text}){DELIMITER}";\n')
        file.write("  return text;\n}\n\n}  // namespace mcp_http\n")


if __name__ == "__main__":
    main(sys.argv)
