// Short Chinese texts for what a companion is asked to do and how a task ended, shared by the
// event list, the task notices, the page and the in-game chat AI; and the version ranges of the
// mod descriptors ("[21.1,)", "[1.21.1-1.4.0,1.21.1-1.5)") the installation tests jars with.
#pragma once

#include <string>
#include <string_view>

#include "base/nlohmann.h"
#include "companion/wire.h"

namespace qv::companion {

std::string FmtNum(double v);
std::string ShortID(std::string_view id);
nlohmann::json TaskArgs(const Task* t);
std::string TaskTitle(const Task* t);
std::string ActionTitle(const std::string& op, const nlohmann::json& args);
std::string PosText(const std::string& dim, double x, double y, double z);
std::string KnownResult(const std::string& r);
std::string KnownState(const std::string& s);
std::string StateText(const std::string& s);
// The sentence for a finished task (a "task_finished" event).
std::string ResultText(const Event& e);

int CompareVersion(std::string_view a, std::string_view b);
bool InRange(std::string_view version, std::string_view range);

}  // namespace qv::companion
