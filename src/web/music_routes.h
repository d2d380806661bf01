// Music sharing's routes: a server's music tab (status, start, stop, settings, the voice-bridge
// and Simple Voice Chat installations, voice_host) and the computer's sound sources and
// whole-computer consent.
#pragma once

namespace qv::web {

class Server;

void MusicRoutes(Server& s);

}  // namespace qv::web
