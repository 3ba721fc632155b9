"""A 32-bit Portable Executable read as the Windows loader reads it: headers, the load-time
import table and the resource tree."""

import struct

IMAGE_FILE_DLL = 0x2000
RT_MANIFEST = 24
IMAGE_DIRECTORY_ENTRY_SECURITY = 4


class PortableExecutable:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.machine, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.checksum_at = optional + 64
        self.stored_checksum = struct.unpack_from("<I", data, self.checksum_at)[0]
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.os_version = struct.unpack_from("<HH", data, optional + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, optional + 48)
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((address, max(size, raw_size), raw))

    @property
    def certificate_table(self):
        """(file offset, size) of the Authenticode certificates; (0, 0) when unsigned."""
        return self.directories[IMAGE_DIRECTORY_ENTRY_SECURITY]

    def checksum(self):
        """The header checksum as Windows' CheckSumMappedFile computes it: the file's 16-bit
        words summed with the carry folded back, the stored checksum counted as zero, plus
        the file's length."""
        data = bytearray(self.data)
        data[self.checksum_at:self.checksum_at + 4] = bytes(4)
        if len(data) % 2:
            data.append(0)
        total = sum(struct.unpack(f"<{len(data) // 2}H", data))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return (total + len(self.data)) & 0xFFFFFFFF

    @property
    def is_dll(self):
        return bool(self.characteristics & IMAGE_FILE_DLL)

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError(hex(rva))

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imports(self):
        """{dll in lower case: [function names, or "#ordinal"]} of the load-time import table."""
        result = {}
        if not self.directories[1][0]:
            return result
        at = self.offset(self.directories[1][0])
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if name == 0:
                return result
            functions, entry = [], self.offset(lookup or thunks)
            while (value := struct.unpack_from("<I", self.data, entry)[0]) != 0:
                functions.append(f"#{value & 0xFFFF}" if value & 0x80000000 else self.string(value + 2))
                entry += 4
            result.setdefault(self.string(name).lower(), []).extend(functions)
            at += 20

    def resources(self, kind):
        """The data of every resource of one numeric type, in the order of the tree."""
        root_rva = self.directories[2][0]
        if not root_rva:
            return []
        root = self.offset(root_rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            for i in range(named + numbered):
                yield struct.unpack_from("<II", self.data, directory + 16 + 8 * i)

        def leaves(directory):
            for _, target in entries(directory):
                if target & 0x80000000:
                    yield from leaves(root + (target & 0x7FFFFFFF))
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, root + target)
                    yield self.data[self.offset(data_rva):self.offset(data_rva) + size]

        return [data for ident, target in entries(root)
                if ident == kind and target & 0x80000000
                for data in leaves(root + (target & 0x7FFFFFFF))]
