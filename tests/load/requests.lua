-- wrk script: sends the requests of a table file in turn and checks every response. Each line
-- of the file is METHOD, a tab, the body in hex, a tab, the expected reply body in hex. A
-- response counts as good when it is HTTP 200 and its body is, byte for byte, the expected
-- reply of one of the requests (replies carry the request's context, so they differ).
--   wrk -s requests.lua URL -- TABLE

local function unhex(text)
    return (text:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
end

local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    requests = {}
    replies = {}
    for line in io.lines(args[1]) do
        local method, body, reply = line:match("^(%u+)\t(%x*)\t(%x*)$")
        assert(method, "malformed table line: " .. line)
        local headers = {}
        if method == "POST" then
            headers["Content-Type"] = "application/json"
        end
        table.insert(requests, wrk.format(method, nil, headers, unhex(body)))
        replies[unhex(reply)] = #requests
        _G["kind_" .. #requests] = 0
    end
    kind_count = #requests
    sent = 0
    good = 0
    bad_status = 0
    bad_body = 0
    first_bad = ""
end

function request()
    sent = sent + 1
    return requests[(sent - 1) % #requests + 1]
end

function response(status, headers, body)
    if status ~= 200 then
        bad_status = bad_status + 1
        if first_bad == "" then first_bad = "HTTP " .. status .. ": " .. body end
    elseif not replies[body] then
        bad_body = bad_body + 1
        if first_bad == "" then first_bad = body end
    else
        good = good + 1
        local kind = "kind_" .. replies[body]
        _G[kind] = _G[kind] + 1
    end
end

function done(summary, latency)
    local totals = {good = 0, bad_status = 0, bad_body = 0}
    local kinds = {}
    local first = ""
    for _, thread in ipairs(threads) do
        for key in pairs(totals) do
            totals[key] = totals[key] + thread:get(key)
        end
        for i = 1, thread:get("kind_count") do
            kinds[i] = (kinds[i] or 0) + thread:get("kind_" .. i)
        end
        if first == "" then first = thread:get("first_bad") end
    end
    io.write(string.format("checked: good %d, not 200 %d, unexpected body %d\n",
                           totals.good, totals.bad_status, totals.bad_body))
    io.write("answered per request: " .. table.concat(kinds, " ") .. "\n")
    if first ~= "" then
        io.write("first bad response: " .. string.format("%q", first:sub(1, 300)) .. "\n")
    end
    io.write(string.format("latency: p50 %d us, p99 %d us, max %d us\n",
                           latency:percentile(50), latency:percentile(99), latency.max))
end
