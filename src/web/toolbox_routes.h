// The toolbox's routes: the skin pack's preview and its build with the uploaded images, the
// modpack draft, preview and build, and the downloads of generated files (sent as attachments
// that answer range and conditional requests).
#pragma once

namespace qv::web {

class Server;

void ToolboxRoutes(Server& s);

}  // namespace qv::web
