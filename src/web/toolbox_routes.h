// The toolbox's routes: the skin pack's preview and its build with the uploaded images, the
// modpack draft, preview and build, and the downloads of generated files (sent as attachments
// that answer range and conditional requests).
#pragma once

#include <ctime>
#include <string>

namespace qv::web {

class Server;
class ResponseWriter;
struct Request;

void ToolboxRoutes(Server& s);

// Sends the file at `path` as an attachment named `name` with `modified` as its time: one byte
// range gets 206, a conditional request on an unchanged file 304. Every download of a file the
// program made goes through here.
void ServeEntry(ResponseWriter& w, Request& r, const std::string& path, const std::string& name,
                std::time_t modified);

}  // namespace qv::web
