// A thin managed client on the P/Invoke declarations: events for what the library reports, and
// Task-returning queries and update, in the library's calling order.
//
// The library holds one link per process and calls back on its own threads while it holds a
// lock. The callbacks here only copy what they get into a queue; one dispatcher thread of the
// client raises the events and completes the tasks, so application code never runs on a
// library thread and never re-enters the library from inside a callback.
using System;
using System.Collections.Concurrent;
using System.IO;
using System.Threading;
using System.Threading.Tasks;
using Zorvel.Native;

namespace Zorvel
{
    public sealed class ReportEventArgs : EventArgs
    {
        public bool FromApi;  // API-result callback (queries); else the update-result callback
        public int Status;
        public int Code;
        public double Value1;
        public double Value2;
        public string Text;
        public override string ToString()
        {
            return string.Format("{0} {1} {2} {3}", FromApi ? "api" : "update", Code,
                                 Codes.StatusText(Status), Text);
        }
    }

    public sealed class LogEventArgs : EventArgs
    {
        public string Tag;
        public string Message;
    }

    public sealed class BatteryLevels
    {
        public int Agent;
        public int? Partner;
    }

    /// <summary>A failure the library reported: its status, code and text.</summary>
    public sealed class ZorvelException : Exception
    {
        public readonly int Status;
        public readonly int Code;
        public readonly string Text;
        public ZorvelException(string message, int status, int code, string text)
            : base(string.Format("{0} (status {1} {2}, code {3}: {4})", message, status,
                                 Codes.StatusText(status), code, text))
        {
            Status = status;
            Code = code;
            Text = text;
        }
    }

    public sealed class ZorvelClient : IDisposable
    {
        // Kept for the life of the process: the library may call a delegate it loaded just
        // before it was unregistered, and a collected delegate would crash it.
        static readonly SetLogEnqueueCallback LogThunk = OnLog;
        static readonly UpdateResultCallback UpdateThunk = OnUpdateResult;
        static readonly UpdateApiResultCallback ApiThunk = OnApiResult;
        static readonly object Gate = new object();
        static ZorvelClient current;

        readonly BlockingCollection<object> inbox = new BlockingCollection<object>();
        readonly BlockingCollection<ReportEventArgs> updateReports =
            new BlockingCollection<ReportEventArgs>();
        readonly SemaphoreSlim queryGate = new SemaphoreSlim(1, 1);
        readonly Thread dispatcher;
        volatile bool closed;
        TaskCompletionSource<ReportEventArgs> pendingQuery;
        int pendingCode;
        volatile bool pingStarted;
        Target? selected;

        /// <summary>Every report of either callback, on the client's dispatcher thread.</summary>
        public event EventHandler<ReportEventArgs> Report;
        /// <summary>Update progress in percent, on the dispatcher thread.</summary>
        public event EventHandler<int> Progress;
        /// <summary>Library log lines, on the dispatcher thread.</summary>
        public event EventHandler<LogEventArgs> Log;

        public string Path { get; private set; }
        public int ProductCategory { get; private set; }
        public Target Target { get; private set; }

        ZorvelClient(string path, Target target)
        {
            Path = path;
            Target = target;
            dispatcher = new Thread(Dispatch) { IsBackground = true, Name = "zorvel-dispatch" };
            dispatcher.Start();
        }

        /// <summary>Opens a device ("sim:headset", "/dev/hidraw3", or "test" with the IDs) and
        /// waits for the product-category answer that opening starts.</summary>
        public static async Task<ZorvelClient> OpenAsync(string path, Target target,
                                                         ushort vendorId = 0, ushort productId = 0,
                                                         int timeoutMs = 15000)
        {
            ZorvelClient c;
            lock (Gate)
            {
                if (current != null) throw new InvalidOperationException("a device is already open");
                c = new ZorvelClient(path, target);
                current = c;
                bool dongle = target == Target.Dongle || target == Target.DongleEarbuds;
                NativeMethods.setConnectedDeviceType((byte)(dongle ? 1 : 0));
                NativeMethods.registerSetLogEnqueueCallback(LogThunk);
                c.pendingCode = (int)MessageCode.ProductCategory;
                c.pendingQuery = NewSource();
                if (NativeMethods.initialize(vendorId, productId, NativeMethods.Utf8z(path)) != 1)
                {
                    c.Shutdown(false);
                    throw new IOException("cannot open " + path);
                }
                NativeMethods.registerUpdateApiResultCallback(ApiThunk);
            }
            Task first = await Task.WhenAny(c.pendingQuery.Task, Task.Delay(timeoutMs));
            if (first != c.pendingQuery.Task)
            {
                // The answer may have come before the callback was registered.
                int stored = NativeMethods.getProductCategory();
                if (stored == 6) { c.Shutdown(true); throw new TimeoutException(path + " does not answer"); }
                c.ProductCategory = stored;
            }
            else
            {
                c.ProductCategory = (int)(await c.pendingQuery.Task).Value1;
            }
            return c;
        }

        static TaskCompletionSource<ReportEventArgs> NewSource()
        {
            return new TaskCompletionSource<ReportEventArgs>(
                TaskCreationOptions.RunContinuationsAsynchronously);
        }

        // ---- callbacks: library threads; copy and return --------------------------------

        // An exception must never leave a callback into the library: the client may be closing
        // while a callback runs (the queues then refuse new items).
        static void OnLog(IntPtr tag, IntPtr message)
        {
            try
            {
                ZorvelClient c = current;
                if (c == null || c.closed) return;
                var e = new LogEventArgs { Tag = NativeMethods.FromUtf8z(tag),
                                           Message = NativeMethods.FromUtf8z(message) };
                if (e.Message.StartsWith("startPingTimerTask()", StringComparison.Ordinal))
                    c.pingStarted = true;
                c.inbox.TryAdd(e);
            }
            catch (Exception) { }
        }

        static void OnUpdateResult(int status, int code, IntPtr text)
        {
            try
            {
                ZorvelClient c = current;
                if (c == null || c.closed) return;
                var r = new ReportEventArgs { Status = status, Code = code,
                                              Text = NativeMethods.FromUtf8z(text) };
                c.updateReports.TryAdd(r);
                c.inbox.TryAdd(r);
            }
            catch (Exception) { }
        }

        static void OnApiResult(Result result)
        {
            try
            {
                ZorvelClient c = current;
                if (c == null || c.closed) return;
                c.inbox.TryAdd(new ReportEventArgs { FromApi = true, Status = result.Status,
                                                     Code = result.Code, Value1 = result.Value1,
                                                     Value2 = result.Value2,
                                                     Text = result.TextString });
            }
            catch (Exception) { }
        }

        // ---- the dispatcher thread ----------------------------------------------------

        void Dispatch()
        {
            foreach (object item in inbox.GetConsumingEnumerable())
            {
                try
                {
                    var log = item as LogEventArgs;
                    if (log != null) { var h = Log; if (h != null) h(this, log); continue; }
                    var r = (ReportEventArgs)item;
                    var rh = Report;
                    if (rh != null) rh(this, r);
                    if (!r.FromApi && r.Code == (int)MessageCode.FotaProgress && r.Status == (int)Status.Notify)
                    {
                        int pct;
                        var ph = Progress;
                        if (ph != null && int.TryParse(r.Text, out pct)) ph(this, pct);
                    }
                    if (r.FromApi && r.Status != (int)Status.Notify) CompleteQuery(r);
                }
                catch (Exception)
                {
                    // A handler's exception must not stop the dispatcher.
                }
            }
        }

        void CompleteQuery(ReportEventArgs r)
        {
            TaskCompletionSource<ReportEventArgs> q = pendingQuery;
            if (q == null) return;
            if (r.Code == pendingCode && r.Status == (int)Status.Success) q.TrySetResult(r);
            else if (r.Status == (int)Status.Timeout || r.Status == (int)Status.Cancel ||
                     r.Status == (int)Status.Fail || r.Status == (int)Status.Disconnected)
                q.TrySetException(new ZorvelException("the query failed", r.Status, r.Code, r.Text));
        }

        // ---- queries: one at a time ---------------------------------------------------

        async Task<ReportEventArgs> QueryAsync(Action start, MessageCode code, int timeoutMs)
        {
            await queryGate.WaitAsync().ConfigureAwait(false);
            try
            {
                if (closed) throw new ObjectDisposedException(Path);
                var source = NewSource();
                pendingCode = (int)code;
                pendingQuery = source;
                start();
                Task first = await Task.WhenAny(source.Task, Task.Delay(timeoutMs)).ConfigureAwait(false);
                if (first != source.Task) throw new TimeoutException("no answer to " + code);
                return await source.Task.ConfigureAwait(false);
            }
            finally
            {
                pendingQuery = null;
                queryGate.Release();
            }
        }

        public async Task<int> GetDeviceTypeAsync(int timeoutMs = 30000)
        {
            return (int)(await QueryAsync(NativeMethods.getDeviceType, MessageCode.DeviceType, timeoutMs)).Value1;
        }

        public async Task<bool> GetPartnerPresentAsync(int timeoutMs = 30000)
        {
            return (await QueryAsync(NativeMethods.getTwsConnectStatus, MessageCode.TwsConnectStatus, timeoutMs)).Value1 != 0;
        }

        public async Task<int> GetAgentChannelAsync(int timeoutMs = 30000)
        {
            return (int)(await QueryAsync(NativeMethods.getAgentChannel, MessageCode.AgentChannel, timeoutMs)).Value1;
        }

        public async Task<int> GetSidetoneLevelAsync(int timeoutMs = 30000)
        {
            return (int)(await QueryAsync(NativeMethods.getSidetoneLevel, MessageCode.SidetoneLevel, timeoutMs)).Value1;
        }

        /// <summary>Battery levels; the partner's only when the partner query finds one (the
        /// library asks the partner only after that query).</summary>
        public async Task<BatteryLevels> GetBatteryAsync(int timeoutMs = 30000)
        {
            bool partner = await GetPartnerPresentAsync(timeoutMs).ConfigureAwait(false);
            var r = await QueryAsync(NativeMethods.getBatteryInfo, MessageCode.BatteryInfo, timeoutMs).ConfigureAwait(false);
            return new BatteryLevels { Agent = (int)r.Value1, Partner = partner ? (int?)r.Value2 : null };
        }

        public Task FactoryResetAsync(int timeoutMs = 30000)
        {
            return QueryAsync(NativeMethods.applyFactoryReset, MessageCode.FactoryReset, timeoutMs);
        }

        // ---- update -------------------------------------------------------------------

        void Select(Target target)
        {
            // setTargetDevice replaces the update controls: the callback right after it.
            if (selected == target) return;
            NativeMethods.setTargetDevice((byte)target);
            NativeMethods.registerUpdateResultCallback(UpdateThunk);
            selected = target;
        }

        ReportEventArgs NextUpdateReport(CancellationToken ct, int timeoutMs)
        {
            ReportEventArgs r;
            if (!updateReports.TryTake(out r, timeoutMs, ct))
                throw new TimeoutException("the library reported nothing for " + timeoutMs / 1000 + " s");
            return r;
        }

        static bool IsFailure(ReportEventArgs r, bool linkLossExpected)
        {
            return r.Status == (int)Status.Timeout || r.Status == (int)Status.Cancel ||
                   r.Status == (int)Status.Fail || (r.Status == (int)Status.Disconnected && !linkLossExpected);
        }

        /// <summary>Updates the firmware (partnerImage for an earbud pair), reporting progress
        /// through the Progress event, commits when asked and returns the version the device
        /// reports afterwards (or before, without a commit). Cancelling the token abandons the
        /// update (clearResource, close_1); it resumes on the next run.</summary>
        public Task<string> UpdateAsync(string image, string partnerImage = null, bool commit = true,
                                        int batteryThreshold = 50, CancellationToken ct = default(CancellationToken))
        {
            if (closed) throw new ObjectDisposedException(Path);
            string agent = System.IO.Path.GetFullPath(image);
            string partner = partnerImage == null ? "" : System.IO.Path.GetFullPath(partnerImage);
            if (!File.Exists(agent)) throw new FileNotFoundException("no image", agent);
            return Task.Run(() =>
            {
                try { return RunUpdate(agent, partner, commit, batteryThreshold, ct); }
                catch (OperationCanceledException) { Shutdown(true); throw; }
                catch (TimeoutException) { Shutdown(true); throw; }
            });
        }

        string RunUpdate(string agent, string partner, bool commit, int threshold, CancellationToken ct)
        {
            const int idleMs = 90000;
            ReportEventArgs r;
            Select(Target);
            NativeMethods.setBatteryLevel(threshold);
            NativeMethods.setDfuAgentFilepath(NativeMethods.Utf8z(agent));
            NativeMethods.setDfuPartnerFilepath(NativeMethods.Utf8z(partner));
            NativeMethods.setPingTimerFlag(1);
            while (updateReports.TryTake(out r)) { }

            NativeMethods.requestDFUInfo();
            string version;
            for (;;)
            {
                r = NextUpdateReport(ct, idleMs);
                if (r.Code == (int)MessageCode.FwVersion && r.Status == (int)Status.Success) { version = r.Text; break; }
                if (r.Code == (int)MessageCode.MmiStateCheck && r.Status == (int)Status.Success) continue;
                if (IsFailure(r, false)) throw new ZorvelException("the version query failed", r.Status, r.Code, r.Text);
            }

            pingStarted = false;
            NativeMethods.startDataTransfer();
            for (;;)
            {
                r = NextUpdateReport(ct, idleMs);
                if (r.Code == (int)MessageCode.ImageVerified && r.Status == (int)Status.Reboot) break;
                if (IsFailure(r, false))
                {
                    NativeMethods.clearResource();
                    throw new ZorvelException("the update failed", r.Status, r.Code, r.Text);
                }
            }
            if (!commit) return version;

            // The verdict comes just before the ping timer of the waiting image starts; a
            // commit asked for in between would leave that ping running through the reboot.
            DateTime settle = DateTime.UtcNow.AddMilliseconds(1500);
            while (!pingStarted && DateTime.UtcNow < settle) Thread.Sleep(20);

            NativeMethods.applyNewFirmware(threshold);
            bool committed = false;
            DateTime versionUntil = DateTime.MaxValue;
            for (;;)
            {
                int wait = committed ? Math.Max(1, (int)(versionUntil - DateTime.UtcNow).TotalMilliseconds) : idleMs;
                if (!updateReports.TryTake(out r, wait, ct))
                {
                    if (committed) return version;
                    throw new TimeoutException("the library reported nothing during the commit");
                }
                if (r.Code == (int)MessageCode.Reconnecting && r.Status == (int)Status.Reconnect) version = null;
                else if ((r.Code == (int)MessageCode.FwVersion || r.Code == (int)MessageCode.DualInfo) &&
                         r.Status == (int)Status.Success)
                {
                    version = r.Text;
                    if (committed) return version;
                }
                else if (r.Code == (int)MessageCode.CommitOk && r.Status == (int)Status.DfuSuccess)
                {
                    committed = true;
                    if (version != null) return version;
                    versionUntil = DateTime.UtcNow.AddSeconds(3);
                }
                else if (IsFailure(r, true))
                {
                    NativeMethods.clearResource();
                    throw new ZorvelException("the commit failed", r.Status, r.Code, r.Text);
                }
            }
        }

        // ---- closing ------------------------------------------------------------------

        void Shutdown(bool abandon)
        {
            lock (Gate)
            {
                if (closed) return;
                closed = true;
                if (abandon) NativeMethods.clearResource();
                NativeMethods.registerUpdateResultCallback(null);
                NativeMethods.registerUpdateApiResultCallback(null);
                NativeMethods.close_1();  // also forgets the log callback
                if (current == this) current = null;
                inbox.CompleteAdding();
            }
        }

        /// <summary>Abandons pending update work and closes the link.</summary>
        public void Abandon() { Shutdown(true); }

        public void Dispose()
        {
            Shutdown(false);
            dispatcher.Join(2000);
        }
    }
}
