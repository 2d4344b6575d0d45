<?php
// A console kernel that loads the closure commands, and a route provider that
// loads the web routes: the two pieces of an application skeleton artisan
// needs here.
class FixtureConsoleKernel extends Illuminate\Foundation\Console\Kernel
{
    protected function commands()
    {
        require base_path('routes/console.php');
    }
}

class FixtureRouteServiceProvider extends Illuminate\Foundation\Support\Providers\RouteServiceProvider
{
    public function boot()
    {
        $this->routes(function () {
            Illuminate\Support\Facades\Route::group([], base_path('routes/web.php'));
        });
    }
}

$app = new Illuminate\Foundation\Application(dirname(__DIR__));
$app->singleton(Illuminate\Contracts\Console\Kernel::class, FixtureConsoleKernel::class);
$app->singleton(Illuminate\Contracts\Http\Kernel::class, Illuminate\Foundation\Http\Kernel::class);
$app->singleton(Illuminate\Contracts\Debug\ExceptionHandler::class,
                Illuminate\Foundation\Exceptions\Handler::class);
return $app;
