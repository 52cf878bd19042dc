// P/Invoke declarations of ZorvelHidCoreLib's 26 exports (include/ZorvelHidCoreLib.h).
// Every export and callback is __cdecl, also on 32-bit Windows. The loader finds
// "ZorvelHidCoreLib": ZorvelHidCoreLib.dll on Windows, libZorvelHidCoreLib.so on Linux (Mono:
// LD_LIBRARY_PATH or a dllmap).
//
// Callbacks run on library threads while the library holds the reporting control's lock: keep
// them short, never block in them. A delegate passed to a register function must stay
// referenced for as long as the library may call it (after close_1 too: a callback loaded just
// before it was replaced may still run); ZorvelClient keeps its delegates in static fields.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Zorvel.Native
{
    /// <summary>The 536-byte record passed by value to the API-result callback.</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct Result
    {
        public int Code;    // message identifier; -1 until a producer sets it
        public int Status;  // StatusCode
        public double Value1;
        public double Value2;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 512)]
        public byte[] Text;  // zero-terminated

        public const int Size = 536;

        /// <summary>The text up to its terminator (never past the 512 bytes), as UTF-8.</summary>
        public string TextString
        {
            get
            {
                if (Text == null) return string.Empty;
                int n = Array.IndexOf(Text, (byte)0);
                return Encoding.UTF8.GetString(Text, 0, n < 0 ? Text.Length : n);
            }
        }
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void SetLogEnqueueCallback(IntPtr tag, IntPtr message);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void UpdateResultCallback(int status, int code, IntPtr text);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void UpdateApiResultCallback(Result result);

    public static class NativeMethods
    {
        public const string Library = "ZorvelHidCoreLib";
        const CallingConvention Cc = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = Cc)]
        public static extern void registerSetLogEnqueueCallback(SetLogEnqueueCallback fn);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern int initialize(ushort vendorId, ushort productId, byte[] devicePath);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void close_1();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void setTargetDevice(byte target);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void setConnectedDeviceType(byte type);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern int getConnectedDeviceType();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void setDfuMode(int mode);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void setBatteryLevel(int level);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void setDfuAgentFilepath(byte[] path);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void setDfuPartnerFilepath(byte[] path);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void setPingTimerFlag(byte flag);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void registerUpdateResultCallback(UpdateResultCallback fn);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void registerUpdateApiResultCallback(UpdateApiResultCallback fn);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void requestDFUInfo();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void startDataTransfer();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void applyNewFirmware(int batteryThrd);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void clearResource();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void programCustomPartition(byte[] binPath, uint partitionAddress,
                                                         byte storageType, byte recipientMode);
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void applyFactoryReset();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void getDeviceType();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void getTwsConnectStatus();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void getAgentChannel();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void getBatteryInfo();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern void getSidetoneLevel();
        [DllImport(Library, CallingConvention = Cc)]
        public static extern int getProductCategory();
        /// <summary>info must hold 156 bytes: texts at 0 (64 bytes), 64 (64) and 128 (28).</summary>
        [DllImport(Library, CallingConvention = Cc)]
        public static extern int getDfuBinPackageInfo(byte[] path, byte[] info);

        /// <summary>A zero-terminated UTF-8 argument (paths are passed as bytes, never in the
        /// ANSI code page).</summary>
        public static byte[] Utf8z(string s)
        {
            byte[] b = Encoding.UTF8.GetBytes(s ?? string.Empty);
            Array.Resize(ref b, b.Length + 1);
            return b;
        }

        /// <summary>A zero-terminated UTF-8 string the library handed to a callback.</summary>
        public static string FromUtf8z(IntPtr p)
        {
            if (p == IntPtr.Zero) return string.Empty;
            int n = 0;
            while (Marshal.ReadByte(p, n) != 0) n++;
            byte[] b = new byte[n];
            Marshal.Copy(p, b, 0, n);
            return Encoding.UTF8.GetString(b);
        }
    }

    /// <summary>Status values of Result.Status and of the update-result callback.</summary>
    public enum Status
    {
        Unknown = -1, Success = 0, DfuSuccess = 1, Timeout = 2, Cancel = 3, Fail = 4, Reboot = 5,
        Reconnect = 6, Connect = 7, Disconnected = 8, Notify = 9,
    }

    /// <summary>Identifiers carried in Result.Code.</summary>
    public enum MessageCode
    {
        RetryFail = -1, MmiState = 0, TwsConnectStatus = 1009, BatteryInfo = 1013,
        SidetoneLevel = 1503, MmiStateCheck = 5002, ProductCategory = 9001, DeviceType = 9002,
        AgentChannel = 9003, FotaProgress = 10000, Notify = 10001, FwVersion = 10002,
        DualInfo = 10003, DeviceCancel = 10004, PingFailure = 10005, Reconnecting = 10006,
        Reconnected = 10007, Commit = 10008, FotaModeState = 10009, ImageVerified = 10010,
        CommitOk = 10011, DualFotaState = 10012, McuCommit = 20000, McuIntegrity = 20001,
        McuState20002 = 20002, McuState20003 = 20003, FactoryReset = 20004,
    }

    /// <summary>Why a command or an update failed (named in failure texts).</summary>
    public enum ResultCode
    {
        SUCCESS = 0, EXCEPTION = 1, INTERRUPTED = 2, ERROR_STATUS = 3, RESPONSE_TIMEOUT = 4,
        BATTERY_LEVEL_LOW = 5, WRONG_PARTITION_ADDR = 6, FOTA_BIN_FILE_NOT_FOUND = 7,
        ABNORMALLY_DISCONNECTED = 8, USER_CANCELED = 9, DEVICE_CANCELLED = 10,
        Device_Cancelled_PartnerLoss = 11, Device_Cancelled_FOTA_FAIL = 12,
        Device_Cancelled_FOTA_TIMEOUT = 13, Device_Cancelled_FOTA_NOT_ALLOWED = 14,
        FotaCanceled_ByDevice_UnKnownReason = 20, FOTA_BIN_FILE_SIZE_TOO_LARGE = 22,
        PING_FAIL = 23, RHO_FAIL = 24, COMMIT_FAIL = 28, CMD_RETRY_FAIL = 29,
        FOTA_START_FAIL = 30, UNEXPECTED_RHO = 31, UNEXPECTED_RESPONSE_RACE_TYPE = 32,
        UNEXPECTED_RESPONSE_RACE_ID = 33, UNEXPECTED_RESPONSE_RACE_LENGTH = 34, REBOOT_FAIL = 35,
    }

    /// <summary>setTargetDevice values.</summary>
    public enum Target : byte { Headset = 0, Dongle = 1, Earbuds = 4, DongleEarbuds = 5 }

    public static class Codes
    {
        /// <summary>The library's text of a status value.</summary>
        public static string StatusText(int status)
        {
            switch (status)
            {
                case 0: return "STATUS_SUCCESS";
                case 1: return "STATUS_DFU_SUCCESS";
                case 2: return "STATUS_TIMEOUT";
                case 3: return "STATUS_CANCEL";
                case 4: return "STATUS_FAIL";
                case 5: return "STATUS_REBOOT";
                case 6: return "STATUS_RECONNECT";
                case 7: return "STATUS_CONNECT";
                case 9: return "STATUS_NOTIFY";
                default: return "STATUS_UNKNOWN";
            }
        }
    }
}
