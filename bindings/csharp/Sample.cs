// A console host on the managed client: query a device, then update it with progress and
// commit.
//   mono ZorvelSample.exe DEVICE [IMAGE]        e.g.  mono ZorvelSample.exe sim:headset fw.bin
using System;
using System.Threading;
using System.Threading.Tasks;
using Zorvel;
using Zorvel.Native;

static class Sample
{
    static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: ZorvelSample DEVICE [IMAGE]");
            return 2;
        }
        try
        {
            return Run(args[0], args.Length > 1 ? args[1] : null).GetAwaiter().GetResult();
        }
        catch (Exception e)
        {
            Console.Error.WriteLine("failed: " + e.Message);
            return 1;
        }
    }

    static Target TargetOf(string path)
    {
        if (path.StartsWith("sim:earbuds")) return Target.Earbuds;
        if (path.StartsWith("sim:dongle-earbuds")) return Target.DongleEarbuds;
        if (path.StartsWith("sim:dongle")) return Target.Dongle;
        return Target.Headset;
    }

    static async Task<int> Run(string path, string image)
    {
        using (ZorvelClient dev = await ZorvelClient.OpenAsync(path, TargetOf(path)))
        {
            if (Environment.GetEnvironmentVariable("ZORVEL_SAMPLE_LOG") != null)
                dev.Log += (s, e) => Console.Error.WriteLine("[" + e.Tag + "] " + e.Message);
            Console.WriteLine("product category " + dev.ProductCategory);
            Console.WriteLine("device type " + await dev.GetDeviceTypeAsync());
            BatteryLevels b = await dev.GetBatteryAsync();
            Console.WriteLine("battery " + b.Agent + " %" + (b.Partner.HasValue ? ", partner " + b.Partner + " %" : ""));
            Console.WriteLine("sidetone " + await dev.GetSidetoneLevelAsync());
            if (image == null) return 0;

            int shown = -1;
            dev.Progress += (s, pct) =>
            {
                if (pct / 10 != shown / 10 || pct == 100) Console.WriteLine("progress " + pct + " %");
                shown = pct;
            };
            // Ctrl-C abandons the update cleanly (clearResource, close_1); it resumes next time.
            var cancel = new CancellationTokenSource();
            Console.CancelKeyPress += (s, e) => { e.Cancel = true; cancel.Cancel(); };
            try
            {
                string version = await dev.UpdateAsync(image, ct: cancel.Token);
                Console.WriteLine("Commit ok: version " + version);
            }
            catch (OperationCanceledException)
            {
                Console.WriteLine("interrupted: the update resumes on the next run");
                return 130;
            }
        }
        return 0;
    }
}
