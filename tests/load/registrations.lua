-- wrk script for registrations under load: sends one getApiList request and checks that every
-- response is HTTP 200 and, byte for byte, an answer that the registry's table can give: the
-- files' APIs, and of each publisher's APIs either all or none. The table file's lines, each
-- field in hex: REQUEST body, HEAD and TAIL of the reply, FILES (the files' entries), and
-- PUB number entries, one per publisher, whose ids start with ID_PREFIX-NN-.
--   wrk -s registrations.lua URL -- TABLE ID_PREFIX

local function unhex(text)
    return (text:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
end

local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    publishers = {}
    count = 0
    for line in io.lines(args[1]) do
        local kind, rest = line:match("^(%u+)\t(.*)$")
        assert(kind, "malformed table line: " .. line)
        if kind == "PUB" then
            local n, text = rest:match("^(%d+)\t(%x*)$")
            publishers[tonumber(n)] = unhex(text)
            count = math.max(count, tonumber(n) + 1)
        elseif kind == "REQUEST" then
            body = unhex(rest)
        elseif kind == "HEAD" then
            head = unhex(rest)
        elseif kind == "TAIL" then
            tail = unhex(rest)
        elseif kind == "FILES" then
            files = unhex(rest)
        end
    end
    id_pattern = '"id": "' .. args[2]:gsub("%p", "%%%0") .. '%-(%d+)%-'
    request_text = wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
    good = 0
    bad_status = 0
    bad_body = 0
    with_publishers = 0
    most_present = 0
    first_bad = ""
end

function request()
    return request_text
end

-- The answer that lists the files' APIs and the APIs of the publishers that the body names.
local function expected_for(text)
    local present = {}
    for n in text:gmatch(id_pattern) do
        present[tonumber(n)] = true
    end
    local parts = {files}
    local n_present = 0
    for i = 0, count - 1 do
        if present[i] then
            parts[#parts + 1] = publishers[i]
            n_present = n_present + 1
        end
    end
    return head .. table.concat(parts, ", ") .. tail, n_present
end

function response(status, headers, text)
    if status ~= 200 then
        bad_status = bad_status + 1
        if first_bad == "" then first_bad = "HTTP " .. status .. ": " .. text end
        return
    end
    local expected, n_present = expected_for(text)
    if text ~= expected then
        bad_body = bad_body + 1
        if first_bad == "" then first_bad = text end
        return
    end
    good = good + 1
    if n_present > 0 then with_publishers = with_publishers + 1 end
    if n_present > most_present then most_present = n_present end
end

function done(summary, latency)
    local totals = {good = 0, bad_status = 0, bad_body = 0, with_publishers = 0}
    local most = 0
    local first = ""
    for _, thread in ipairs(threads) do
        for key in pairs(totals) do
            totals[key] = totals[key] + thread:get(key)
        end
        most = math.max(most, thread:get("most_present"))
        if first == "" then first = thread:get("first_bad") end
    end
    io.write(string.format("checked: good %d, not 200 %d, unexpected body %d\n",
                           totals.good, totals.bad_status, totals.bad_body))
    io.write(string.format("answers with registrations %d, most publishers in one answer %d\n",
                           totals.with_publishers, most))
    if first ~= "" then
        io.write("first bad response: " .. string.format("%q", first:sub(1, 300)) .. "\n")
    end
    io.write(string.format("latency: p50 %d us, p99 %d us, max %d us\n",
                           latency:percentile(50), latency:percentile(99), latency.max))
end
