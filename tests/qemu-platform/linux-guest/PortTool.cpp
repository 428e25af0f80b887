// SPDX-License-Identifier: BSD-2-Clause-Patent
// smmrtc-port: the Linux guest's access to I/O ports, for what busybox cannot do: a true
// 16-bit write to PM1_EN (RTC_EN is bit 10 of a 16-bit register), and CMOS bytes that the
// kernel's clock driver does not expose (the century byte kept in a spare byte across a
// reboot). A static program with no C library: raw system calls, run as root by the guest's
// init.
//
//   smmrtc-port OP PORT [VALUE] [OP PORT [VALUE] ...]
//
// OP is inb, inw (print the value read, 0x-prefixed hexadecimal, one line each), outb or
// outw (write VALUE). Numbers are hexadecimal after 0x, decimal otherwise. Exit status 0, 1
// with a message on standard error for a bad argument, 2 when the ports are not granted.

namespace {

using Word = unsigned long;

constexpr long SYS_WRITE = 1;
constexpr long SYS_IOPL = 172;
constexpr long SYS_EXIT_GROUP = 231;
constexpr long IOPL_ALL_PORTS = 3;
constexpr int STDOUT = 1;
constexpr int STDERR = 2;
constexpr int EXIT_BAD_ARGUMENT = 1;
constexpr int EXIT_NO_PORTS = 2;
constexpr Word PORT_LIMIT = 0xFFFF;

long SystemCall(long Number, long First, long Second, long Third) {
  long Result;
  __asm__ volatile("syscall"
                   : "=a"(Result)
                   : "a"(Number), "D"(First), "S"(Second), "d"(Third)
                   : "rcx", "r11", "memory");
  return Result;
}

[[noreturn]] void Exit(int Status) {
  SystemCall(SYS_EXIT_GROUP, Status, 0, 0);
  __builtin_unreachable();
}

Word Length(const char *Text) {
  Word Count = 0;
  while (Text[Count] != '\0') {
    ++Count;
  }
  return Count;
}

void Write(int File, const char *Text) {
  SystemCall(SYS_WRITE, File, reinterpret_cast<long>(Text), static_cast<long>(Length(Text)));
}

[[noreturn]] void Refuse(const char *Why, const char *What) {
  Write(STDERR, "smmrtc-port: ");
  Write(STDERR, Why);
  Write(STDERR, What);
  Write(STDERR, "\n");
  Exit(EXIT_BAD_ARGUMENT);
}

bool Same(const char *Left, const char *Right) {
  while (*Left != '\0' && *Left == *Right) {
    ++Left;
    ++Right;
  }
  return *Left == *Right;
}

// A number no larger than Limit, hexadecimal after 0x and decimal otherwise.
Word Number(const char *Text, Word Limit) {
  Word Base = 10;
  const char *Digit = Text;
  if (Digit[0] == '0' && Digit[1] == 'x') {
    Base = 16;
    Digit += 2;
  }
  if (*Digit == '\0') {
    Refuse("not a number: ", Text);
  }
  Word Value = 0;
  for (; *Digit != '\0'; ++Digit) {
    Word Place = Base;
    if (*Digit >= '0' && *Digit <= '9') {
      Place = static_cast<Word>(*Digit - '0');
    } else if (*Digit >= 'a' && *Digit <= 'f') {
      Place = static_cast<Word>(*Digit - 'a' + 10);
    }
    if (Place >= Base || Value > (Limit - Place) / Base) {
      Refuse("not a number in range: ", Text);
    }
    Value = Value * Base + Place;
  }
  return Value;
}

void PrintHex(Word Value) {
  char Text[24];
  char *End = Text + sizeof(Text);
  *--End = '\0';
  *--End = '\n';
  do {
    *--End = "0123456789abcdef"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  *--End = 'x';
  *--End = '0';
  Write(STDOUT, End);
}

void WriteByte(Word Port, Word Value) {
  __asm__ volatile("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

void WriteWord(Word Port, Word Value) {
  __asm__ volatile("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}

Word ReadByte(Word Port) {
  unsigned char Value;
  __asm__ volatile("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

Word ReadWord(Word Port) {
  unsigned short Value;
  __asm__ volatile("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

struct OPERATION {
  const char *Name;
  Word Width;  // largest value
  bool Writes;
};

constexpr OPERATION mOperations[] = {
    {"inb", 0xFF, false}, {"inw", 0xFFFF, false}, {"outb", 0xFF, true}, {"outw", 0xFFFF, true}};

const OPERATION *FindOperation(const char *Name) {
  for (const OPERATION &Operation : mOperations) {
    if (Same(Operation.Name, Name)) {
      return &Operation;
    }
  }
  Refuse("unknown operation: ", Name);
}

// Checks every argument before the first port access, so that a bad line touches nothing.
void CheckArguments(int Count, char **Arguments) {
  if (Count < 2) {
    Refuse("usage: smmrtc-port inb|inw PORT | outb|outw PORT VALUE ...", "");
  }
  for (int Index = 1; Index < Count;) {
    const OPERATION *Operation = FindOperation(Arguments[Index]);
    const int Needed = Operation->Writes ? 3 : 2;
    if (Index + Needed > Count) {
      Refuse("missing port or value after ", Arguments[Index]);
    }
    Number(Arguments[Index + 1], PORT_LIMIT);
    if (Operation->Writes) {
      Number(Arguments[Index + 2], Operation->Width);
    }
    Index += Needed;
  }
}

void Run(int Count, char **Arguments) {
  for (int Index = 1; Index < Count;) {
    const OPERATION *Operation = FindOperation(Arguments[Index]);
    const Word Port = Number(Arguments[Index + 1], PORT_LIMIT);
    if (Operation->Writes) {
      const Word Value = Number(Arguments[Index + 2], Operation->Width);
      (Operation->Width == 0xFF ? WriteByte : WriteWord)(Port, Value);
      Index += 3;
    } else {
      PrintHex((Operation->Width == 0xFF ? ReadByte : ReadWord)(Port));
      Index += 2;
    }
  }
}

}  // namespace

extern "C" [[noreturn]] void PortToolMain(Word *Stack) {
  const int Count = static_cast<int>(Stack[0]);
  char **Arguments = reinterpret_cast<char **>(Stack + 1);
  CheckArguments(Count, Arguments);
  if (SystemCall(SYS_IOPL, IOPL_ALL_PORTS, 0, 0) != 0) {
    Write(STDERR, "smmrtc-port: the kernel refused access to the I/O ports (needs root)\n");
    Exit(EXIT_NO_PORTS);
  }
  Run(Count, Arguments);
  Exit(0);
}

// The process's entry: the kernel leaves argc and argv on the stack.
__asm__(
    ".globl _start\n"
    "_start:\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call PortToolMain\n");
