<?php
use Illuminate\Support\Facades\Route;

Route::get('/', function () {
    return 'welcome';
})->name('home');
Route::get('/cfp', function () {
    return 'call for papers';
})->name('cfp');
