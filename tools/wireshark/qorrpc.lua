-- QorRpc dissector for Wireshark and tshark.
--
-- A QorRpc connection carries, from the client, the handshake key as one string
-- value, then strict alternation: the client writes one request, the server one
-- response, and so on. Every value is typed: a WireType byte, a signed 32-bit
-- big-endian count and the elements in big-endian order. There is no length
-- prefix, so a message is walked value by value and more bytes are asked for when
-- it goes on past the segment.
--
-- Load it with `tshark -X lua_script:qorrpc.lua ...` or copy it into the personal
-- plugins folder. Settings (Preferences > Protocols > QorRpc): the server's TCP
-- port, the expected handshake key, how many array elements to show, and the
-- largest message to reassemble. "Decode As" offers QorRpc for any TCP port, and a
-- heuristic recognises the handshake on every port.

local qorrpc = Proto("qorrpc", "QorRpc Protocol")

local DEFAULT_KEY = "QorRpc/1.0"
local KEY_LENGTH = 10
local NAME_ROOM = 256 -- a name holds at most 255 characters and its zero

local wire_names = {
  [0] = "String", [1] = "Byte", [2] = "Int16", [3] = "Int32",
  [4] = "Int64", [5] = "Float", [6] = "Double",
}
local wire_widths = { [0] = 1, [1] = 1, [2] = 2, [3] = 4, [4] = 8, [5] = 4, [6] = 8 }

local arg_type_names = {
  [0] = "Byte", [1] = "Int16", [2] = "Int32", [3] = "Int64", [4] = "Float",
  [5] = "Double", [6] = "String", [7] = "ByteArray", [8] = "Int16Array",
  [9] = "Int32Array", [10] = "Int64Array", [11] = "FloatArray",
  [12] = "DoubleArray", [13] = "StringArray",
}

local status_names = {
  [0] = "Ok", [1] = "GeneralError", [2] = "InterfaceNotFound",
  [3] = "MethodNotFound", [4] = "MethodArgumentError", [5] = "InterfaceError",
}

-- The smallest number of bytes a value of each kind can take: with what is still
-- to come counted this way, a message too large to reassemble is seen early.
local MIN_STRING_VALUE = 5
local MIN_ARGUMENT = 11 -- its code (a Byte value, 6 bytes) and a String value

---------------------------------------------------------------------------------
-- Fields

local f = {
  message = ProtoField.string("qorrpc.message", "Message"),
  key = ProtoField.string("qorrpc.handshake.key", "Handshake key"),
  interface = ProtoField.string("qorrpc.interface", "Interface"),
  method = ProtoField.string("qorrpc.method", "Method"),
  status = ProtoField.int32("qorrpc.status", "Status", base.DEC, status_names),
  argc = ProtoField.int32("qorrpc.argc", "Argument count"),
  exchange = ProtoField.uint32("qorrpc.exchange", "Exchange",
    base.DEC, nil, nil, "Position of the request and its response on the connection, from 1"),
  response_in = ProtoField.framenum("qorrpc.response_in", "Response in",
    base.NONE, frametype and frametype.RESPONSE or nil),
  request_in = ProtoField.framenum("qorrpc.request_in", "Request in",
    base.NONE, frametype and frametype.REQUEST or nil),
  time = ProtoField.relative_time("qorrpc.time", "Time since request"),

  arg = ProtoField.none("qorrpc.arg", "Argument"),
  arg_index = ProtoField.uint32("qorrpc.arg.index", "Index"),
  arg_type = ProtoField.int8("qorrpc.arg.type", "Type", base.DEC, arg_type_names),
  arg_count = ProtoField.int32("qorrpc.arg.count", "Element count"),
  arg_value = ProtoField.string("qorrpc.arg.value", "Value"),
  arg_byte = ProtoField.uint8("qorrpc.arg.byte", "Byte"),
  arg_int16 = ProtoField.int16("qorrpc.arg.int16", "Int16"),
  arg_int32 = ProtoField.int32("qorrpc.arg.int32", "Int32"),
  arg_int64 = ProtoField.int64("qorrpc.arg.int64", "Int64"),
  arg_float = ProtoField.float("qorrpc.arg.float", "Float"),
  arg_double = ProtoField.double("qorrpc.arg.double", "Double"),
  arg_string = ProtoField.string("qorrpc.arg.string", "String"),
  arg_bytes = ProtoField.bytes("qorrpc.arg.bytes", "Bytes"),

  wire_type = ProtoField.uint8("qorrpc.wire.type", "Wire type", base.DEC, wire_names),
  wire_count = ProtoField.int32("qorrpc.wire.count", "Wire count"),

  undecoded = ProtoField.bytes("qorrpc.undecoded", "Undecoded data"),
}
local element_fields = {
  [1] = f.arg_byte, [2] = f.arg_int16, [3] = f.arg_int32, [4] = f.arg_int64,
  [5] = f.arg_float, [6] = f.arg_double,
}
qorrpc.fields = {}
for _, field in pairs(f) do table.insert(qorrpc.fields, field) end

local e = {
  malformed = ProtoExpert.new("qorrpc.malformed", "Malformed QorRpc message",
    expert.group.MALFORMED, expert.severity.ERROR),
  out_of_step = ProtoExpert.new("qorrpc.out_of_step",
    "Stream out of step after a malformed message: bytes not decoded",
    expert.group.MALFORMED, expert.severity.WARN),
  resync = ProtoExpert.new("qorrpc.resync", "Decoding resumes with a whole message",
    expert.group.SEQUENCE, expert.severity.NOTE),
  too_large = ProtoExpert.new("qorrpc.too_large",
    "Message larger than the largest reassembled (preference)",
    expert.group.UNDECODED, expert.severity.WARN),
  truncated = ProtoExpert.new("qorrpc.truncated", "Captured data ends inside a message",
    expert.group.UNDECODED, expert.severity.WARN),
  key_differs = ProtoExpert.new("qorrpc.handshake.key_differs",
    "Handshake key differs from the configured key: such a server closes the connection",
    expert.group.PROTOCOL, expert.severity.WARN),
  no_handshake = ProtoExpert.new("qorrpc.handshake.missing",
    "First message from the client is not a handshake",
    expert.group.SEQUENCE, expert.severity.NOTE),
  name_too_long = ProtoExpert.new("qorrpc.name_too_long",
    "Name longer than 255 characters: the server refuses the request",
    expert.group.PROTOCOL, expert.severity.ERROR),
  string_form = ProtoExpert.new("qorrpc.string.unterminated",
    "String value without its terminating zero byte",
    expert.group.PROTOCOL, expert.severity.WARN),
  status_error = ProtoExpert.new("qorrpc.status.error", "Response status is not Ok",
    expert.group.RESPONSE_CODE, expert.severity.NOTE),
  status_unknown = ProtoExpert.new("qorrpc.status.unknown",
    "Unknown response status: clients treat it as GeneralError",
    expert.group.PROTOCOL, expert.severity.WARN),
  status_args = ProtoExpert.new("qorrpc.status.args",
    "Arguments do not match what the status carries",
    expert.group.PROTOCOL, expert.severity.WARN),
  unpaired = ProtoExpert.new("qorrpc.unpaired",
    "Out of turn: one request, then one response",
    expert.group.SEQUENCE, expert.severity.WARN),
}
qorrpc.experts = {}
for _, expert_field in pairs(e) do table.insert(qorrpc.experts, expert_field) end

---------------------------------------------------------------------------------
-- Settings

qorrpc.prefs.port = Pref.uint("TCP port", 0,
  "TCP port of a QorRpc server, decoded without the handshake heuristic (0: none)")
qorrpc.prefs.key = Pref.string("Handshake key", DEFAULT_KEY,
  "The key clients send first (QORLUX_RPC_HANDSHAKE_KEY of the peers); " ..
  "a different key is marked. The heuristic recognises any ten-character key.")
qorrpc.prefs.elements = Pref.uint("Array elements shown", 8,
  "How many elements of an array argument the tree lists")
qorrpc.prefs.max_message = Pref.uint("Largest message reassembled (bytes)", 64 * 1024 * 1024,
  "A message announcing more bytes than this is marked and not reassembled")

local tcp_port_table = DissectorTable.get("tcp.port")
local heuristic_sides, heuristic_calls
local registered_port = 0

function qorrpc.prefs_changed()
  if registered_port ~= 0 then tcp_port_table:remove(registered_port, qorrpc) end
  registered_port = qorrpc.prefs.port
  if registered_port ~= 0 then tcp_port_table:add(registered_port, qorrpc) end
end

---------------------------------------------------------------------------------
-- Reading typed values
--
-- A reader walks one message over a tvb. Running out of bytes raises
-- {need = n} (n: bytes still missing at least); a value that cannot belong to the
-- protocol raises {malformed = text, offset = o, length = l}. Parsing builds a
-- plain tree of nodes first and renders it only when the whole message is there.

local Reader = {}
Reader.__index = Reader

local function new_reader(tvb, offset)
  return setmetatable({ tvb = tvb, start = offset, pos = offset, limit = tvb:len(),
    reserve = 0 }, Reader)
end

function Reader:need(n)
  local missing = self.pos + n - self.limit
  if missing > 0 then
    if self.pos + n + self.reserve - self.start > qorrpc.prefs.max_message then
      error({ too_large = true, offset = self.pos })
    end
    error({ need = missing + self.reserve })
  end
end

function Reader:fail(text, offset, length)
  error({ malformed = text, offset = offset or self.pos, length = length })
end

-- A value header: WireType and count. `check(wire, count)` may refuse the value
-- before its elements are waited for; then the elements must all be there.
function Reader:header(check)
  local at = self.pos
  self:need(5)
  local wire = self.tvb(at, 1):uint()
  local count = self.tvb(at + 1, 4):int()
  if wire_widths[wire] == nil then
    self:fail(string.format("Invalid data type: wire type %d", wire), at, 1)
  end
  if count < 0 then
    self:fail(string.format("Invalid data length: negative count %d", count), at + 1, 4)
  end
  if check then check(wire, count) end
  self.pos = at + 5
  local bytes = count * wire_widths[wire]
  self:need(bytes)
  return { wire = wire, count = count, offset = at, elements = at + 5, bytes = bytes }
end

-- A value that must have the given WireType and count.
function Reader:expect(wire, count, what)
  local at = self.pos
  local h = self:header(function(found_wire, found_count)
    if found_wire ~= wire or found_count ~= count then
      self:fail(string.format("%s expected (wire type %d, count %d), found wire type %d, count %d",
        what, wire, count, found_wire, found_count), at, 5)
    end
  end)
  self.pos = h.elements + h.bytes
  return h
end

-- One value of the given WireType and count 1: the header and the element.
function Reader:single(wire, what)
  return self:expect(wire, 1, what)
end

function Reader:int32(what)
  local h = self:single(3, what)
  return self.tvb(h.elements, 4):int(), h
end

-- A string value: the text, whether it ends in its zero byte, and the header.
function Reader:string(what)
  local at = self.pos
  local h = self:header(function(wire)
    if wire ~= 0 then
      self:fail(string.format("%s expected (wire type 0), found wire type %d", what, wire), at, 1)
    end
  end)
  self.pos = h.elements + h.count
  local text_length = h.count
  local terminated = h.count > 0 and self.tvb(h.elements + h.count - 1, 1):uint() == 0
  if terminated then text_length = h.count - 1 end
  -- The text is what precedes the first zero byte.
  local text = ""
  if text_length > 0 then text = self.tvb(h.elements, text_length):stringz(ENC_UTF_8) end
  h.text = text
  h.text_length = text_length
  h.terminated = terminated
  return h
end

---------------------------------------------------------------------------------
-- Showing values

local function quote(text)
  return '"' .. text:gsub('[%c"\\\128-\255]', function(c)
    if c == '"' or c == "\\" then return "\\" .. c end
    return string.format("\\x%02x", c:byte())
  end) .. '"'
end

local function element_value(tvb, wire, offset)
  local width = wire_widths[wire]
  local r = tvb(offset, width)
  if wire == 1 then return r:uint()
  elseif wire == 2 or wire == 3 then return r:int()
  elseif wire == 4 then return r:int64()
  else return r:float() end
end

local function element_text(wire, value)
  if wire == 5 then return string.format("%.9g", value)
  elseif wire == 6 then return string.format("%.17g", value)
  else return tostring(value) end
end

-- Node: {field=, offset=, length=, value=, text=, children=, expert={{e, text}}}
local function node(field, offset, length, value, text)
  return { field = field, offset = offset, length = length, value = value, text = text,
    children = {} }
end

local function add_child(parent, child)
  table.insert(parent.children, child)
  return child
end

local function add_expert(n, ef, text)
  n.expert = n.expert or {}
  table.insert(n.expert, { ef, text })
end

local function wire_children(n, h)
  add_child(n, node(f.wire_type, h.offset, 1, h.wire))
  add_child(n, node(f.wire_count, h.offset + 1, 4, h.count))
end

local function string_node(field, h)
  local n = node(field, h.offset, 5 + h.count, h.text)
  wire_children(n, h)
  if not h.terminated then add_expert(n, e.string_form) end
  return n
end

---------------------------------------------------------------------------------
-- Messages

local function new_message(r, kind)
  local msg = node(nil, r.start, 0, nil, kind)
  msg.kind = kind
  r.msg = msg
  return msg
end

local function read_handshake(r)
  local msg = new_message(r, "Handshake")
  local h = r:string("Handshake key")
  local key = string_node(f.key, h)
  add_child(msg, key)
  if h.count ~= KEY_LENGTH + 1 then
    add_expert(key, e.key_differs, string.format("Handshake key of %d characters", h.text_length))
  elseif h.text ~= qorrpc.prefs.key then
    add_expert(key, e.key_differs)
  end
  msg.info = "Handshake " .. quote(h.text)
  return msg
end

-- One argument: its code as a Byte value, then its value.
-- The argument's node joins `parent` at once, so a failure inside it still shows
-- what was read.
local function read_argument(r, index, parent)
  local at = r.pos
  local arg = add_child(parent, node(f.arg, at, 0))
  arg.open = true
  arg.text = string.format("Argument %d", index)
  add_child(arg, node(f.arg_index, at, 0, index))
  local code_h = r:single(1, "Argument type code (Byte value)")
  local code = r.tvb(code_h.elements, 1):uint()
  if code >= 128 then code = code - 256 end
  local type_node = add_child(arg, node(f.arg_type, code_h.elements, 1, code))
  wire_children(type_node, code_h)
  local name = arg_type_names[code]
  if name == nil then
    r:fail("Invalid message arg data type: " .. code, code_h.elements, 1)
  end
  arg.text = string.format("Argument %d: %s", index, name)

  local summary
  if code <= 5 then
    local wire = code + 1
    local h = r:single(wire, name .. " value")
    local value = element_value(r.tvb, wire, h.elements)
    local v = add_child(arg, node(element_fields[wire], h.elements, wire_widths[wire], value))
    wire_children(v, h)
    summary = element_text(wire, value)
  elseif code == 6 then
    local h = r:string("String value")
    add_child(arg, string_node(f.arg_string, h))
    summary = quote(h.text)
  else
    local count_at = r.pos
    local n, count_h = r:int32("Array element count (Int32 value)")
    local count_node = add_child(arg, node(f.arg_count, count_h.elements, 4, n))
    wire_children(count_node, count_h)
    if n < 0 then r:fail("Invalid data length: negative array count " .. n, count_at, 9) end
    local shown = qorrpc.prefs.elements
    local texts = {}
    if code <= 12 and n > 0 then
      local wire = code - 6
      local h = r:expect(wire, n, name .. " elements")
      local values = add_child(arg, node(nil, h.offset, 5 + h.bytes, nil,
        string.format("Elements (%d)", n)))
      wire_children(values, h)
      if wire == 1 then add_child(values, node(f.arg_bytes, h.elements, h.bytes)) end
      local width = wire_widths[wire]
      for i = 0, math.min(n, shown) - 1 do
        local value = element_value(r.tvb, wire, h.elements + i * width)
        add_child(values, node(element_fields[wire], h.elements + i * width, width, value))
        table.insert(texts, element_text(wire, value))
      end
    elseif code == 13 then
      local values = add_child(arg, node(nil, r.pos, 0, nil, string.format("Elements (%d)", n)))
      values.open = true
      local outer_reserve = r.reserve
      for i = 0, n - 1 do
        r.reserve = outer_reserve + (n - 1 - i) * MIN_STRING_VALUE
        local h = r:string("StringArray element (String value)")
        if i < shown then
          add_child(values, string_node(f.arg_string, h))
          table.insert(texts, quote(h.text))
        end
      end
      r.reserve = outer_reserve
      values.length = r.pos - values.offset
      values.open = nil
    end
    summary = "[" .. table.concat(texts, ", ")
    if n > #texts then summary = summary .. (#texts > 0 and ", ..." or "...") end
    summary = summary .. "]"
    if n > #texts then summary = summary .. string.format(" (%d elements)", n) end
  end
  arg.length = r.pos - at
  arg.open = nil
  table.insert(arg.children, 3, node(f.arg_value, at, arg.length, summary))
  arg.text = string.format("Argument %d: %s %s", index, name, summary)
  arg.arg_type = code
  return arg
end

-- The argument count and the arguments, appended to `msg`.
local function read_arguments(r, msg)
  local count_at = r.pos
  local n, h = r:int32("Argument count (Int32 value)")
  local count_node = add_child(msg, node(f.argc, h.elements, 4, n))
  wire_children(count_node, h)
  msg.argc = n
  msg.args = {}
  local outer_reserve = r.reserve
  for i = 0, n - 1 do
    r.reserve = outer_reserve + (n - 1 - i) * MIN_ARGUMENT
    table.insert(msg.args, read_argument(r, i, msg))
  end
  r.reserve = outer_reserve
  return count_at
end

local function plural(n, word)
  return string.format("%d %s%s", n, word, n == 1 and "" or "s")
end

local function read_request(r)
  local msg = new_message(r, "Request")
  local iface = r:string("Interface name (String value)")
  local iface_node = add_child(msg, string_node(f.interface, iface))
  if iface.count > NAME_ROOM then add_expert(iface_node, e.name_too_long) end
  local method = r:string("Method name (String value)")
  local method_node = add_child(msg, string_node(f.method, method))
  if method.count > NAME_ROOM then add_expert(method_node, e.name_too_long) end
  msg.interface = iface.text
  msg.method = method.text
  read_arguments(r, msg)
  msg.info = string.format("Request %s.%s (%s)", iface.text, method.text,
    plural(math.max(msg.argc, 0), "argument"))
  return msg
end

-- What each status carries: nil for anything, or a check of the arguments.
local function status_arguments_fit(status, args)
  if status == 1 then
    if #args == 0 then return true end
    return #args == 2 and args[1].arg_type == 6 and args[2].arg_type == 6
  elseif status >= 2 and status <= 3 then
    return #args == 0
  elseif status == 4 or status == 5 then
    return #args == 1 and args[1].arg_type == 2
  end
  return true
end

local function read_response(r)
  local msg = new_message(r, "Response")
  local status, h = r:int32("Status (Int32 value)")
  local status_node = add_child(msg, node(f.status, h.elements, 4, status))
  wire_children(status_node, h)
  msg.status = status
  read_arguments(r, msg)
  local name = status_names[status]
  if name == nil then
    add_expert(status_node, e.status_unknown)
    name = "Status " .. status
  elseif status ~= 0 then
    add_expert(status_node, e.status_error, "Status " .. name)
  end
  if not status_arguments_fit(status, msg.args) then add_expert(status_node, e.status_args) end
  msg.info = string.format("Response %s (%s)", name, plural(math.max(msg.argc, 0), "argument"))
  return msg
end

local readers = { Handshake = read_handshake, Request = read_request, Response = read_response }

-- Parses one message of `kind` at `offset`: the message node, or nil, the failure
-- raised ({need}, {malformed}, {too_large}) and the part of the message read.
local function parse(kind, tvb, offset)
  local r = new_reader(tvb, offset)
  local ok, result = pcall(readers[kind], r)
  if ok then
    result.length = r.pos - offset
    return result
  end
  if type(result) ~= "table" then error(result, 0) end -- a fault of this script
  return nil, result, r.msg
end

---------------------------------------------------------------------------------
-- Connection state
--
-- State is built on the first pass, when frames come in order, and kept per
-- dissector call so that later passes (and clicks in the GUI) show the same.

local connections -- endpoint pair -> connection
local calls       -- "frame:call" -> what the call decided, with its connection
local frame_calls = { frame = -1, count = 0 }

local function new_connection()
  return { client = nil, server = nil, client_messages = 0, requests = {}, responses = {},
    out_of_step = {} }
end

function qorrpc.init()
  connections = {}
  calls = {}
  frame_calls = { frame = -1, count = 0 }
  heuristic_sides = {}
  heuristic_calls = {}
end

local function call_key(pinfo)
  if frame_calls.frame ~= pinfo.number then
    frame_calls.frame = pinfo.number
    frame_calls.count = 0
  end
  frame_calls.count = frame_calls.count + 1
  return pinfo.number .. ":" .. frame_calls.count
end

-- A frame can be dissected again on its own (a click in the GUI); counting calls
-- starts afresh after every frame.
local frame_end = Proto("qorrpc_frame_end", "QorRpc frame bookkeeping")
function frame_end.dissector()
  frame_calls.frame = -1
end
register_postdissector(frame_end)

-- The connection of both directions. TCP's own fields are not at hand on a first
-- pass without a tree, so the endpoints name it. (A handshake cannot tell a reuse
-- of the ports: a request whose interface name has ten characters starts alike.)
local function connection_key(pinfo)
  local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
  local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
  if a < b then return a .. " " .. b end
  return b .. " " .. a
end

local function connection_of(pinfo)
  local id = connection_key(pinfo)
  local c = connections[id]
  if c == nil then -- first pass only: later passes use the call's record
    c = new_connection()
    connections[id] = c
  end
  return c
end

local function side_of(pinfo)
  return tostring(pinfo.src) .. ":" .. pinfo.src_port
end

-- What comes next from this side on the first pass: the kind and whether the
-- side is the client. The client is the side that sent the handshake; on a
-- connection seen from its middle, a string value (a request's interface name)
-- tells the client and an Int32 value (a response's status) the server.
local function next_kind(c, side, tvb, offset)
  if c.client == nil and c.server == nil then
    local first = tvb(offset, 1):uint()
    if first == 0 then c.client = side
    elseif first == 3 then c.server = side
    else return nil end
  end
  local from_client
  if c.client then from_client = c.client == side else from_client = c.server ~= side end
  if not from_client then return "Response", false end
  if c.client_messages == 0 and tvb:len() - offset >= 5 and tvb(offset, 1):uint() == 0
      and tvb(offset + 1, 4):int() == KEY_LENGTH + 1 then
    return "Handshake", true
  end
  return "Request", true
end

---------------------------------------------------------------------------------
-- Rendering

local function render(tree, tvb, n)
  local item
  local range = tvb(n.offset, n.length)
  if n.field == nil then
    item = tree:add(range, n.text)
  elseif n.value ~= nil then
    item = tree:add(n.field, range, n.value)
  else
    item = tree:add(n.field, range)
  end
  if n.field == f.arg then item:set_text(n.text) end
  for _, child in ipairs(n.children) do render(item, tvb, child) end
  for _, x in ipairs(n.expert or {}) do
    if x[2] then item:add_proto_expert_info(x[1], x[2]) else item:add_proto_expert_info(x[1]) end
  end
  return item
end

-- The first message of a frame replaces the Info column, later ones are appended.
local function add_info(pinfo, text)
  if pinfo.private.qorrpc_info then
    pinfo.cols.info:append(", " .. text)
  else
    pinfo.cols.info:set(text)
    pinfo.private.qorrpc_info = "1"
  end
end

-- Shows one decoded message with its pairing.
local function show_message(tvb, pinfo, tree, msg, decided, c)
  local root = tree:add(qorrpc, tvb(msg.offset, msg.length))
  root:append_text(", " .. msg.info)
  root:add(f.message, tvb(msg.offset, 0), msg.kind):set_generated()
  if decided.exchange then
    root:add(f.exchange, tvb(msg.offset, 0), decided.exchange):set_generated()
    if msg.kind == "Request" then
      local answer = c.responses[decided.exchange]
      if answer then root:add(f.response_in, tvb(msg.offset, 0), answer.frame):set_generated() end
    else
      local asked = c.requests[decided.exchange]
      if asked then
        root:add(f.request_in, tvb(msg.offset, 0), asked.frame):set_generated()
        local delta = math.max(pinfo.abs_ts - asked.time, 0)
        local seconds = math.floor(delta)
        local nanoseconds = math.floor((delta - seconds) * 1e9 + 0.5)
        root:add(f.time, tvb(msg.offset, 0), NSTime.new(seconds, nanoseconds)):set_generated()
        root:append_text(string.format(" to %s.%s", asked.interface, asked.method))
      end
    end
  end
  if decided.unpaired then root:add_proto_expert_info(e.unpaired, decided.unpaired) end
  if decided.no_handshake then root:add_proto_expert_info(e.no_handshake) end
  if decided.resync then root:add_proto_expert_info(e.resync) end
  for _, child in ipairs(msg.children) do render(root, tvb, child) end
  add_info(pinfo, msg.info)
end

local function show_undecoded(tvb, pinfo, tree, offset, ef, text)
  local root = tree:add(qorrpc, tvb(offset))
  root:append_text(", undecoded")
  local item = root:add(f.undecoded, tvb(offset))
  if text then item:add_proto_expert_info(ef, text) else item:add_proto_expert_info(ef) end
  add_info(pinfo, "Undecoded data")
end

-- A failure inside a message: what was read is shown, the bad value marked, the
-- rest of the data undecoded.
local function close_open_nodes(n, stop)
  if n.open then n.length = math.max(stop - n.offset, 0) end
  for _, child in ipairs(n.children) do close_open_nodes(child, stop) end
end

local function show_malformed(tvb, pinfo, tree, offset, kind, failure, partial)
  local root = tree:add(qorrpc, tvb(offset))
  root:append_text(", malformed " .. kind)
  root:add(f.message, tvb(offset, 0), kind):set_generated()
  local at = math.min(failure.offset, tvb:len())
  local length = failure.length or 0
  if at + length > tvb:len() then length = tvb:len() - at end
  if partial then
    for _, child in ipairs(partial.children) do
      close_open_nodes(child, at + length)
      render(root, tvb, child)
    end
  end
  local mark
  if failure.too_large then
    mark = root:add(f.undecoded, tvb(at))
    mark:add_proto_expert_info(e.too_large)
  else
    mark = root:add(tvb(at, length), "Malformed value: " .. failure.malformed)
    mark:add_proto_expert_info(e.malformed, failure.malformed)
    if at + length < tvb:len() then root:add(f.undecoded, tvb(at + length)) end
  end
  add_info(pinfo, "Malformed " .. kind)
end

local function printable(b) return b >= 0x20 and b <= 0x7e end

local function handshake_prefix(tvb)
  local n = math.min(tvb:len(), KEY_LENGTH + 6)
  local expected = { 0, 0, 0, 0, KEY_LENGTH + 1 }
  for i = 0, n - 1 do
    local b = tvb(i, 1):uint()
    if i < 5 then
      if b ~= expected[i + 1] then return false end
    elseif i < 5 + KEY_LENGTH then
      if not printable(b) then return false end
    elseif b ~= 0 then
      return false
    end
  end
  return true, n == KEY_LENGTH + 6
end

---------------------------------------------------------------------------------
-- The dissector

-- First pass: decides what the message at `offset` is and records it with the
-- connection. Returns the decision; nothing is recorded for an incomplete message.
local function decide(c, side, pinfo, msg, kind, from_client)
  local d = { kind = kind }
  if kind == "Handshake" then
    c.handshake_done = true
  elseif kind == "Request" then
    if c.client_messages == 0 then d.no_handshake = true end
    local number = #c.requests + 1
    if #c.requests > #c.responses then
      d.unpaired = "Request while the previous one is unanswered"
    end
    c.requests[number] = { frame = pinfo.number, time = pinfo.abs_ts,
      interface = msg.interface, method = msg.method }
    d.exchange = number
  else
    local number = #c.responses + 1
    if number > #c.requests then d.unpaired = "Response without a request" end
    c.responses[number] = { frame = pinfo.number }
    d.exchange = number
  end
  if from_client then c.client_messages = c.client_messages + 1 end
  return d
end

function qorrpc.dissector(tvb, pinfo, tree)
  local length = tvb:len()
  if length == 0 then return 0 end
  pinfo.cols.protocol = "QorRpc"

  local key = call_key(pinfo)
  local side = side_of(pinfo)
  local record = calls[key]
  local first_pass = record == nil
  if first_pass then
    record = { messages = {}, connection = connection_of(pinfo) }
    calls[key] = record
  end
  local c = record.connection

  local offset = 0
  local index = 0
  while offset < length do
    index = index + 1
    local decided = record.messages[index]
    local kind, from_client
    if decided then
      kind = decided.kind
    else
      if c.out_of_step[side] then
        kind, from_client = next_kind(c, side, tvb, offset)
        -- Whole messages only: a stream out of step is never reassembled.
        local msg = kind and parse(kind, tvb, offset)
        if msg then
          c.out_of_step[side] = nil
          decided = decide(c, side, pinfo, msg, kind, from_client)
          decided.resync = true
        else
          decided = { kind = "OutOfStep" }
        end
        kind = decided.kind
      else
        kind, from_client = next_kind(c, side, tvb, offset)
        if kind == nil then
          decided = { kind = "Unknown" }
          kind = "Unknown"
        end
      end
    end

    if kind == "OutOfStep" then
      record.messages[index] = decided
      show_undecoded(tvb, pinfo, tree, offset, e.out_of_step)
      return length
    elseif kind == "Unknown" then
      record.messages[index] = decided
      if first_pass then c.out_of_step[side] = true end
      show_undecoded(tvb, pinfo, tree, offset, e.malformed,
        "Neither a request (a string value) nor a response (an Int32 value)")
      return length
    end

    local msg, failure, partial = parse(kind, tvb, offset)
    if msg then
      if decided == nil then decided = decide(c, side, pinfo, msg, kind, from_client) end
      record.messages[index] = decided
      show_message(tvb, pinfo, tree, msg, decided, c)
      offset = offset + msg.length
    elseif failure.need then
      if tvb:len() < tvb:reported_len() then
        show_undecoded(tvb, pinfo, tree, offset, e.truncated)
        return length
      end
      -- Reassembly calls again with the next segment added; nothing is recorded
      -- until the message is whole. (A request for an exact number of bytes is
      -- not made: when those bytes end exactly where a segment ends, TCP waits for
      -- the segment after, which may come only after the peer's answer.)
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      return length
    else
      if first_pass and decided == nil then
        c.out_of_step[side] = true
        if from_client then c.client_messages = c.client_messages + 1 end
      end
      record.messages[index] = decided or { kind = kind }
      show_malformed(tvb, pinfo, tree, offset, kind, failure, partial)
      return length
    end
  end
  return offset
end

tcp_port_table:add_for_decode_as(qorrpc)

---------------------------------------------------------------------------------
-- Heuristic: the handshake's shape, 00 00 00 00 0b, ten printable characters and a
-- zero byte, whatever the key. A handshake split over segments is followed while
-- its bytes fit, but only at the start of the client's data.

-- A side whose first data fits the handshake so far: followed while its bytes keep
-- fitting (side -> bytes so far, false once it sent anything else).
local function heuristic_partial(tvb, pinfo)
  local key = pinfo.number .. ":" .. tvb:len()
  local decision = heuristic_calls[key]
  if decision ~= nil or pinfo.visited then return decision == true end
  local side = side_of(pinfo) .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
  local so_far = heuristic_sides[side]
  decision = so_far == nil or (so_far ~= false and so_far < tvb:len())
  heuristic_sides[side] = decision and tvb:len() or false
  heuristic_calls[key] = decision
  return decision
end

local function heuristic(tvb, pinfo, tree)
  if tvb:len() == 0 then return false end
  local fits, whole = handshake_prefix(tvb)
  if not fits then
    if not pinfo.visited then
      heuristic_sides[side_of(pinfo) .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port] = false
    end
    return false
  end
  if not whole then
    if not heuristic_partial(tvb, pinfo) then return false end
    pinfo.desegment_offset = 0
    pinfo.desegment_len = KEY_LENGTH + 6 - tvb:len()
    return true
  end
  pinfo.conversation = qorrpc
  qorrpc.dissector(tvb, pinfo, tree)
  return true
end

qorrpc:register_heuristic("tcp", heuristic)
