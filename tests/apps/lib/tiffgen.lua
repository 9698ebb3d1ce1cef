-- Small uncompressed TIFF files written by the tests themselves: RGB pages of one colour with an
-- optional rectangle of another (a "patch"), little-endian, one strip per page.
--
--   tiffgen.write(path, { { width = 64, height = 48, colour = { 200, 30, 30 },
--                           patch = { x = 8, y = 8, w = 16, h = 12, colour = { 0, 0, 255 } } } })
local tiffgen = {}

local function entry(tag, type_, count, value)
  -- type 3 SHORT (value in the low half), 4 LONG
  if type_ == 3 then
    return string.pack("<I2I2I4I2I2", tag, 3, count, value, 0)
  end
  return string.pack("<I2I2I4I4", tag, type_, count, value)
end

local function pixels(page)
  local rows = {}
  local c = page.colour
  for y = 0, page.height - 1 do
    local row = {}
    for x = 0, page.width - 1 do
      local p = page.patch
      local colour = c
      if p and x >= p.x and x < p.x + p.w and y >= p.y and y < p.y + p.h then colour = p.colour end
      row[#row + 1] = string.char(colour[1], colour[2], colour[3])
    end
    rows[#rows + 1] = table.concat(row)
  end
  return table.concat(rows)
end

function tiffgen.bytes(pages)
  local out = { "II*\0" }
  local offset = 8
  local first_ifd_slot = #out + 1
  out[#out + 1] = "" -- the first IFD offset, filled below
  local parts = {}
  local pos = 8
  local ifd_offsets = {}
  -- Layout per page: pixel data, the BitsPerSample array (3 shorts), then the IFD.
  for i, page in ipairs(pages) do
    local data = pixels(page)
    local data_at = pos
    pos = pos + #data
    local bps_at = pos
    local bps = string.pack("<I2I2I2", 8, 8, 8)
    pos = pos + #bps
    if pos % 2 == 1 then
      bps = bps .. "\0"
      pos = pos + 1
    end
    local ifd_at = pos
    ifd_offsets[i] = ifd_at
    local entries = {
      entry(256, 4, 1, page.width), entry(257, 4, 1, page.height), entry(258, 3, 3, 0),
      entry(259, 3, 1, 1), entry(262, 3, 1, 2), entry(273, 4, 1, data_at), entry(277, 3, 1, 3),
      entry(278, 4, 1, page.height), entry(279, 4, 1, #data), entry(284, 3, 1, 1),
    }
    -- BitsPerSample points at its array.
    entries[3] = string.pack("<I2I2I4I4", 258, 3, 3, bps_at)
    local ifd_size = 2 + 12 * #entries + 4
    pos = pos + ifd_size
    parts[i] = { data = data, bps = bps, entries = entries }
  end
  out[first_ifd_slot] = string.pack("<I4", ifd_offsets[1])
  for i, p in ipairs(parts) do
    out[#out + 1] = p.data
    out[#out + 1] = p.bps
    out[#out + 1] = string.pack("<I2", #p.entries) .. table.concat(p.entries)
        .. string.pack("<I4", ifd_offsets[i + 1] or 0)
  end
  return table.concat(out)
end

function tiffgen.write(path, pages)
  local f = assert(io.open(path, "wb"))
  f:write(tiffgen.bytes(pages))
  f:close()
  return path
end

return tiffgen
