// The names of the timeline's entry types, in one table.
#include "run_reports.h"

namespace {

struct TypeName {
    SimEventType type;
    const char* name;
};

// Both functions below search this table, one by type and one by name, so a new SimEventType needs
// a row here.
const TypeName kTypeNames[] = {
    {SimEventType::action, "action"},       {SimEventType::status, "status"},
    {SimEventType::trickle_up, "trickle_up"}, {SimEventType::upload, "upload"},
    {SimEventType::trickle_down, "trickle_down"}, {SimEventType::sent, "sent"},
    {SimEventType::graphics, "graphics"},   {SimEventType::start, "start"},
    {SimEventType::exit, "exit"},           {SimEventType::kill, "kill"},
};

}  // namespace

const char* sim_event_type_name(SimEventType type) {
    for (const TypeName& t : kTypeNames) {
        if (t.type == type) return t.name;
    }
    // Reached only for a type without a row. "?" is no name in the table, so parse_sim_event_type
    // refuses it.
    return "?";
}

bool parse_sim_event_type(const std::string& name, SimEventType& type) {
    for (const TypeName& t : kTypeNames) {
        if (name == t.name) {
            type = t.type;
            return true;
        }
    }
    return false;
}
