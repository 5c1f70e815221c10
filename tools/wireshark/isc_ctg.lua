-- A Wireshark dissector for the ISC connector's conversations.
--
-- CTG conversations (the CTG port, 2006 unless set otherwise): each packet
-- begins with a 12-byte header, its big-endian total length (the header
-- included), the session number, a byte not interpreted, the role (server or
-- client), a byte not interpreted and the packet type. ISC peer-to-peer
-- conversations (the ISC port, 2007): each message is preceded by its 4-byte
-- big-endian count, which does not count itself; a request to the port names
-- its program in its first 8 bytes, in EBCDIC.
--
-- Behind the header, the SNA structures are read as the connector's own
-- decoder reads them: a response or LUW-active packet's GDS variable or
-- FMH-7 (the sense code with the connector's description, the error-log
-- message in text), an attach's FMH-5 (the transaction program's name in
-- text) and the GDS variable behind it. A P2P reply that carries sense data
-- is read as a response's would be. Texts are EBCDIC code page 037 on the
-- wire; each character that is not printable shows as '.', as the trace
-- shows it. Packets that span TCP segments are reassembled.
--
-- Load it with `tshark -X lua_script:isc_ctg.lua`, or install it into the
-- personal plugin folder with scripts/install-wireshark-plugin. The ports are
-- the preferences ctg.port and p2p.port (`-o ctg.port:2006`); "Decode As"
-- offers both protocols on any TCP port.

local ctg = Proto("ctg", "CICS Transaction Gateway")
local p2p = Proto("p2p", "ISC peer-to-peer")

local CTG_HEADER_LENGTH = 12
local P2P_COUNT_LENGTH = 4
local P2P_NAME_LENGTH = 8
local GDS_HEADER_LENGTH = 4
local GDS_LENGTH_MASK = 0x7FFF
local GDS_ID_HIGH_BYTE = 0x12
local FMH7_LENGTH_VALUE = 0x0707
local FMH7_SIZE = 7
local FMH5_TYPE = 0x05
local FMH43_TYPE = 0x43
local COMMAND_VARIABLE_LENGTH = 14
local COMMAND_BYTES = 10
local PROGRAM_NAME_LIMIT = 19

local TYPE_RESPONSE = 0x01
local TYPE_LUW_ACTIVE = 0x20
local TYPE_DETACH = 0x81
local TYPE_ATTACH = 0xA0

local GDS_USER_CONTROL_DATA = 0x12F2
local GDS_APPLICATION_DATA = 0x12FF
local GDS_ERROR_LOG = 0x12E1

-- The names the connector's trace gives the header's role and type.
local role_names = { [0x03] = "server", [0x0B] = "client" }
local type_names = {
    [TYPE_RESPONSE] = "response",
    [TYPE_LUW_ACTIVE] = "LUW-active",
    [TYPE_DETACH] = "detach",
    [TYPE_ATTACH] = "attach",
}
local gds_names = {
    [GDS_USER_CONTROL_DATA] = "User Control Data",
    [GDS_APPLICATION_DATA] = "Application Data",
    [GDS_ERROR_LOG] = "Error Log",
}

-- The sense codes the connector describes: a row covers the qualifiers
-- that give value when masked with mask (a mask of 0: any qualifier); the
-- first row that matches gives the description.
local sense_rows = {
    { 0x080F, 0xFFFF, 0x0983, "allocation error: access denied" },
    { 0x080F, 0xFFFF, 0x6051, "allocation error: security not valid" },
    { 0x080F, 0xFE00, 0x8000, "allocation error: security not valid" },
    { 0x0824, 0x0001, 0x0001, "backed out: resync in progress" },
    { 0x0824, 0x0001, 0x0000, "backed out: resync not in progress" },
    { 0x084B, 0xFFFF, 0x6031, "allocation error: TP not available; retry" },
    { 0x084C, 0xFFFF, 0x0000, "allocation error: TP not available; no retry" },
    { 0x0864, 0xFFFF, 0x0000, "deallocate: program abend" },
    { 0x0864, 0xFFFF, 0x0001, "deallocate: SVC abend" },
    { 0x0864, 0xFFFF, 0x0002, "deallocate: timer abend" },
    { 0x0864, 0x0000, 0x0000, "deallocate: abend" },
    { 0x0889, 0xFFFF, 0x0000, "program error: no-trunc or purging" },
    { 0x0889, 0xFFFF, 0x0001, "program error: trunc" },
    { 0x0889, 0xFFFF, 0x0100, "SVC error: no-trunc or purging" },
    { 0x0889, 0xFFFF, 0x0101, "SVC error: trunc" },
    { 0x1008, 0xFFFF, 0x600B, "resource failure, no retry" },
    { 0x1008, 0xFFFF, 0x6021, "allocation error: TPN not recognized" },
    { 0x1008, 0xF000, 0x6000, "allocation error" },
}

-- EBCDIC code page 037 to Latin-1, code by code, as the wire's table has it.
local ebcdic037_to_latin1 = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xE2, 0xE4, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xA2, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0xDF, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0xAC,
    0x2D, 0x2F, 0xC2, 0xC4, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1,
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4,
    0xB5, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0xDD, 0xDE, 0xAE,
    0x5E, 0xA3, 0xA5, 0xB7, 0xA9, 0xA7, 0xB6, 0xBC, 0xBD, 0xBE, 0x5B, 0x5D, 0xAF, 0xA8, 0xB4, 0xD7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xF6, 0xF2, 0xF3, 0xF5,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0xFC, 0xF9, 0xFA, 0xFF,
    0x5C, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0xD6, 0xD2, 0xD3, 0xD5,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0xDC, 0xD9, 0xDA, 0x9F
}

local f = {
    ctg_length = ProtoField.uint32("ctg.length", "Length", base.DEC),
    ctg_session = ProtoField.uint32("ctg.session", "Session", base.DEC),
    ctg_role = ProtoField.uint8("ctg.role", "Role", base.HEX, role_names),
    ctg_type = ProtoField.uint8("ctg.type", "Type", base.HEX, type_names),
    ctg_body = ProtoField.bytes("ctg.body", "Body"),
    gds_length = ProtoField.uint16("ctg.gds.length", "GDS length", base.DEC, nil, GDS_LENGTH_MASK),
    gds_id = ProtoField.uint16("ctg.gds.id", "GDS identifier", base.HEX, gds_names),
    gds_command = ProtoField.string("ctg.gds.command", "Command"),
    gds_data = ProtoField.bytes("ctg.gds.data", "GDS data"),
    fmh_length = ProtoField.uint8("ctg.fmh.length", "FMH length", base.DEC),
    fmh_type = ProtoField.uint8("ctg.fmh.type", "FMH type", base.HEX),
    fmh5_tp_name = ProtoField.string("ctg.fmh5.tp_name", "Transaction Program"),
    fmh43_length = ProtoField.uint8("ctg.fmh43.length", "FMH-43 length", base.DEC),
    fmh7_sense = ProtoField.string("ctg.fmh7.sense", "Sense code"),
    fmh7_description = ProtoField.string("ctg.fmh7.description", "Description"),
    fmh7_log_message = ProtoField.string("ctg.fmh7.log_message", "Log message"),
    p2p_count = ProtoField.uint32("p2p.count", "Count", base.DEC),
    p2p_program = ProtoField.string("p2p.program", "Program"),
    p2p_data = ProtoField.bytes("p2p.data", "Data"),
}
ctg.fields = {
    f.ctg_length, f.ctg_session, f.ctg_role, f.ctg_type, f.ctg_body, f.gds_length, f.gds_id, f.gds_command,
    f.gds_data, f.fmh_length, f.fmh_type, f.fmh5_tp_name, f.fmh43_length, f.fmh7_sense, f.fmh7_description,
    f.fmh7_log_message,
}
p2p.fields = { f.p2p_count, f.p2p_program, f.p2p_data }

local e = {
    bad_length = ProtoExpert.new("ctg.bad_length", "The total length is less than the 12 bytes of the CTG header",
        expert.group.MALFORMED, expert.severity.ERROR),
    truncated = ProtoExpert.new("ctg.truncated", "A structure is longer than the packet holds",
        expert.group.MALFORMED, expert.severity.WARN),
}
ctg.experts = { e.bad_length, e.truncated }

ctg.prefs.port = Pref.uint("CTG port", 2006, "The TCP port of CTG conversations")
p2p.prefs.port = Pref.uint("ISC port", 2007, "The TCP port of ISC peer-to-peer conversations")

-- The text of count EBCDIC bytes of range, each character that is not
-- printable shown as '.'.
local function ebcdic_text(range, count)
    local characters = {}
    for i = 0, count - 1 do
        local latin1 = ebcdic037_to_latin1[range:range(i, 1):uint() + 1]
        characters[#characters + 1] = (latin1 >= 0x20 and latin1 < 0x7F) and string.char(latin1) or "."
    end
    return table.concat(characters)
end

-- A packet's line in the Info column, after those of the packets before it
-- in the frame, which stay as they are.
local function show_in_info(pinfo, line)
    if tostring(pinfo.cols.info) == "" then
        pinfo.cols.info:set(line)
    else
        pinfo.cols.info:append("; " .. line)
    end
    pinfo.cols.info:fence()
end

local function named(names, value)
    return names[value] or string.format("unknown (0x%2x)", value)
end

local function describe_sense(sense_code, qualifier)
    for _, row in ipairs(sense_rows) do
        if row[1] == sense_code and bit32.band(qualifier, row[2]) == row[3] then
            return row[4]
        end
    end
    return ""
end

-- A GDS variable at the start of body: its header, and its data when the
-- body holds it all. A 14-byte User Control Data variable carries a command,
-- and one whose sixth byte is 0x43 an FMH-43.
local function dissect_gds(body, tree)
    local length = bit32.band(body:range(0, 2):uint(), GDS_LENGTH_MASK)
    local identifier = body:range(2, 2):uint()
    local gds_name = gds_names[identifier]
    local subtree = tree:add(body:range(0, math.min(length, body:len())),
        string.format("GDS %04x%s  Length: %u", identifier, gds_name and (" (" .. gds_name .. ")") or "", length))
    subtree:add(f.gds_length, body:range(0, 2))
    subtree:add(f.gds_id, body:range(2, 2))
    if length > body:len() then
        subtree:add_proto_expert_info(e.truncated, string.format("GDS %04x length %u truncated", identifier, length))
        return
    end
    if identifier == GDS_USER_CONTROL_DATA then
        if body:len() > 5 and body:range(5, 1):uint() == FMH43_TYPE then
            subtree:add(f.fmh43_length, body:range(4, 1))
        elseif length == COMMAND_VARIABLE_LENGTH then
            local command = body:range(4, COMMAND_BYTES)
            subtree:add(f.gds_command, command, ebcdic_text(command, COMMAND_BYTES))
        end
    end
    if length > GDS_HEADER_LENGTH then
        subtree:add(f.gds_data, body:range(GDS_HEADER_LENGTH, length - GDS_HEADER_LENGTH))
    end
end

-- The error-log message behind an FMH-7 at the start of body, as a range and
-- its length; nil when there is none or its lengths do not fit the body.
local function error_log_message(body)
    local behind = body:len() - FMH7_SIZE
    if body:range(6, 1):uint() == 0 or behind < 6 then
        return nil
    end
    local variable = body:range(FMH7_SIZE)
    if variable:range(2, 2):uint() ~= GDS_ERROR_LOG or variable:range(0, 2):uint() > behind then
        return nil
    end
    local skip = variable:range(4, 2):uint()
    if 3 + skip + 2 > behind then
        return nil
    end
    local message_length = variable:range(3 + skip, 2):uint()
    if message_length == 0 or 5 + skip + message_length > behind then
        return nil
    end
    return variable:range(5 + skip, message_length), message_length
end

-- An FMH-7 at the start of body: the sense code and its qualifier, the
-- connector's description of them, and the error-log message in text.
local function dissect_fmh7(body, tree, pinfo)
    if body:len() < FMH7_SIZE then
        return
    end
    local sense_code = body:range(2, 2):uint()
    local qualifier = body:range(4, 2):uint()
    local sense = string.format("%04x-%04x", sense_code, qualifier)
    local description = describe_sense(sense_code, qualifier)
    local subtree = tree:add(body:range(), "FMH-7 SNA SENSE DATA")
    subtree:add(f.fmh7_sense, body:range(2, 4), sense)
    subtree:add(f.fmh7_description, body:range(2, 4), description)
    local message, message_length = error_log_message(body)
    local text = "(none)"
    if message then
        text = ebcdic_text(message, message_length)
        subtree:add(f.fmh7_log_message, message, text)
    end
    subtree:append_text(string.format("  Sense code: %s  Description: %s  Log message: %s", sense, description, text))
    pinfo.cols.info:append(" FMH-7 " .. sense)
end

-- A response or LUW-active packet's body: a GDS variable or an FMH-7.
local function dissect_response(body, tree, pinfo)
    if body:len() < 4 then
        return
    end
    if body:range(2, 1):uint() == GDS_ID_HIGH_BYTE then
        dissect_gds(body, tree)
    elseif bit32.band(body:range(0, 2):uint(), GDS_LENGTH_MASK) == FMH7_LENGTH_VALUE then
        dissect_fmh7(body, tree, pinfo)
    end
end

-- The transaction program's name in an FMH-5 of header_length bytes whose
-- fixed-length parameters take fixed_length bytes; "" when it holds none.
local function fmh5_program_name(fmh5, header_length, fixed_length)
    if header_length < fixed_length + 7 then
        return nil, ""
    end
    local name_length = fmh5:range(fixed_length + 6, 1):uint()
    if name_length == 0 or fixed_length + 7 + name_length > header_length then
        return nil, ""
    end
    local shown = math.min(name_length, PROGRAM_NAME_LIMIT)
    local range = fmh5:range(fixed_length + 7, name_length)
    return range, ebcdic_text(range, shown)
end

-- An attach's FMH-5: its length and the transaction program's name.
local function dissect_fmh5(fmh, tree, pinfo)
    local header_length = fmh:len()
    if header_length < 6 or header_length < fmh:range(5, 1):uint() + 6 then
        return
    end
    local range, name = fmh5_program_name(fmh, header_length, fmh:range(5, 1):uint())
    local subtree = tree:add(fmh,
        string.format("FMH-5 ATTACH  Length: %u  Transaction Program \"%s\"", header_length, name))
    subtree:add(f.fmh_length, fmh:range(0, 1))
    subtree:add(f.fmh_type, fmh:range(1, 1))
    if range then
        subtree:add(f.fmh5_tp_name, range, name)
    end
    pinfo.cols.info:append(" TP " .. name)
end

-- An attach packet's body: a function management header, normally an FMH-5,
-- and the GDS variable behind it.
local function dissect_attach(body, tree, pinfo)
    if body:len() < 2 then
        return
    end
    local header_length = body:range(0, 1):uint()
    local fmh_type = body:range(1, 1):uint()
    if header_length > body:len() then
        tree:add_proto_expert_info(e.truncated, string.format("FMH-%02x length %u truncated", fmh_type, header_length))
        return
    end
    if fmh_type == FMH5_TYPE then
        dissect_fmh5(body:range(0, header_length), tree, pinfo)
    elseif header_length > 0 then
        local subtree = tree:add(body:range(0, header_length),
            string.format("FMH-%02x  Length: %u", fmh_type, header_length))
        subtree:add(f.fmh_length, body:range(0, 1))
        subtree:add(f.fmh_type, body:range(1, 1))
    end
    if body:len() - header_length >= 4 and body:range(header_length + 2, 1):uint() == GDS_ID_HIGH_BYTE then
        dissect_gds(body:range(header_length), tree)
    end
end

local body_dissectors = {
    [TYPE_RESPONSE] = dissect_response,
    [TYPE_LUW_ACTIVE] = dissect_response,
    [TYPE_ATTACH] = dissect_attach,
}

-- The 12-byte header of a CTG packet.
local function dissect_ctg_header(header, tree)
    local length = header:range(0, 4):uint()
    local session = header:range(4, 4):uint()
    local role = header:range(9, 1):uint()
    local packet_type = header:range(11, 1):uint()
    local length_item = tree:add(f.ctg_length, header:range(0, 4))
    if length < CTG_HEADER_LENGTH then
        length_item:add_proto_expert_info(e.bad_length)
    end
    tree:add(f.ctg_session, header:range(4, 4))
    tree:add(f.ctg_role, header:range(9, 1)):set_text("Role: " .. named(role_names, role))
    tree:add(f.ctg_type, header:range(11, 1)):set_text("Type: " .. named(type_names, packet_type))
    return string.format("CTG Header  Length: %10u  Session: %10u  Role: %8s  Type: %s", length, session,
        named(role_names, role), named(type_names, packet_type))
end

-- One whole CTG packet: its header, then the structures of its body.
local function dissect_ctg_packet(tvb, pinfo, tree)
    pinfo.cols.protocol:set("CTG")
    local subtree = tree:add(ctg, tvb())
    local line = dissect_ctg_header(tvb:range(0, CTG_HEADER_LENGTH), subtree)
    subtree:append_text(", " .. line)
    show_in_info(pinfo, line)
    if tvb:len() > CTG_HEADER_LENGTH then
        local body = tvb:range(CTG_HEADER_LENGTH)
        subtree:add(f.ctg_body, body)
        local dissect_body = body_dissectors[tvb:range(11, 1):uint()]
        if dissect_body then
            dissect_body(body:tvb(), subtree, pinfo)
        end
    end
    return tvb:len()
end

-- A CTG packet's length from its header: the total length, or the header
-- alone when the total length is less than that.
local function ctg_packet_length(tvb, pinfo, offset)
    return math.max(tvb:range(offset, 4):uint(), CTG_HEADER_LENGTH)
end

-- Whether a P2P message carries sense data: an FMH-7 at its start.
local function carries_sense_data(message)
    return message:len() >= FMH7_SIZE and
        bit32.band(message:range(0, 2):uint(), GDS_LENGTH_MASK) == FMH7_LENGTH_VALUE
end

-- One whole P2P message: its count, then a request's program name and data,
-- or a reply's data or sense data.
local function dissect_p2p_message(tvb, pinfo, tree)
    pinfo.cols.protocol:set("P2P")
    local count = tvb:range(0, P2P_COUNT_LENGTH):uint()
    local subtree = tree:add(p2p, tvb())
    subtree:add(f.p2p_count, tvb:range(0, P2P_COUNT_LENGTH))
    local line = string.format("P2P Packet  Length: %10u", count)
    subtree:append_text(", " .. line)
    show_in_info(pinfo, line)
    if count == 0 then
        return tvb:len()
    end
    local message = tvb:range(P2P_COUNT_LENGTH)
    local request = pinfo.dst_port == pinfo.match_uint -- sent to the port it is read on
    if request and count >= P2P_NAME_LENGTH then
        local name = ebcdic_text(message:range(0, P2P_NAME_LENGTH), P2P_NAME_LENGTH)
        subtree:add(f.p2p_program, message:range(0, P2P_NAME_LENGTH), name)
        pinfo.cols.info:append(" program " .. name)
        if count > P2P_NAME_LENGTH then
            subtree:add(f.p2p_data, message:range(P2P_NAME_LENGTH))
        end
    elseif not request and carries_sense_data(message) then
        dissect_response(message:tvb(), subtree, pinfo)
    else
        subtree:add(f.p2p_data, message)
    end
    return tvb:len()
end

local function p2p_message_length(tvb, pinfo, offset)
    return P2P_COUNT_LENGTH + tvb:range(offset, P2P_COUNT_LENGTH):uint()
end

function ctg.dissector(tvb, pinfo, tree)
    pinfo.cols.info:clear()
    dissect_tcp_pdus(tvb, tree, CTG_HEADER_LENGTH, ctg_packet_length, dissect_ctg_packet, true)
    return tvb:len()
end

function p2p.dissector(tvb, pinfo, tree)
    pinfo.cols.info:clear()
    dissect_tcp_pdus(tvb, tree, P2P_COUNT_LENGTH, p2p_message_length, dissect_p2p_message, true)
    return tvb:len()
end

-- Each protocol on its port of the preferences, and moved when the port
-- is set again; both stay offered to "Decode As" on any TCP port.
local tcp_port = DissectorTable.get("tcp.port")
local registered = {}

local function register_port(proto)
    if registered[proto] then
        tcp_port:remove(registered[proto], proto)
    end
    registered[proto] = proto.prefs.port
    tcp_port:add(proto.prefs.port, proto)
end

ctg.prefs_changed = function() register_port(ctg) end
p2p.prefs_changed = function() register_port(p2p) end
register_port(ctg)
register_port(p2p)
